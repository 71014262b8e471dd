// One client connection: its requests one after another, each read whole,
// routed, passed unchanged to a worker and its response relayed back.

#include "server/endpoint.h"
#include "server/file_buffer.h"
#include "support/except.h"
#include "support/logger.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <limits>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

namespace application {

namespace {

using clock_type = std::chrono::steady_clock;

// The largest piece moved by one recv or send; chunk() caps every transfer at this size.
constexpr int chunk_size = 65536;
// An incomplete request or response header may grow to this many bytes before the connection is
// dropped.
constexpr int header_limit = 65536;
// Before each header read at most header_limit bytes are held, and one read adds at most
// chunk_size, so 65536 + 65536 bytes always fit.
constexpr int first_buffer_size = 2 * chunk_size;

constexpr char timeout_reply[] = "HTTP 408 Request Timeout\r\nConnection: close\r\n\r\n\r\n";
constexpr int timeout_reply_size = sizeof timeout_reply - 1;
// sizeof counts the closing NUL, hence the minus one; the assert ties the count to the literal.
static_assert(timeout_reply_size == 49);

// Truncates to whole seconds, so with a limit of 300 the test elapsed > limit first holds at 301
// seconds.
long long seconds_since(clock_type::time_point start) {
    return std::chrono::duration_cast<std::chrono::seconds>(clock_type::now() - start).count();
}

// Nothing moved within the socket's time-out: give the peer a moment.
void idle_pause() { std::this_thread::sleep_for(std::chrono::milliseconds(10)); }

// The result is at most 65536, so the cast to int cannot overflow.
int chunk(std::uint64_t left) { return static_cast<int>(std::min<std::uint64_t>(left, chunk_size)); }

// A socket's time-out, set only when it changes.
class timeout_t {
public:
    void set(zyl::net::socket_t& socket, int seconds) {
        // Skips the socket call when the socket already has this time-out.
        if (seconds == current) return;
        socket.set_timeout(seconds);
        current = seconds;
    }
    // After forget, any later set with a value other than -1 reaches the socket; used for a fresh
    // socket whose time-out the cache does not know.
    void forget() { current = -1; }

private:
    int current = -1;
};

// Sends all bytes, checking the deadline after every send.
template <typename Check>
void send_all(zyl::net::socket_t& socket, const char* data, std::uint64_t size, const Check& check) {
    std::uint64_t sent = 0;
    while (sent < size) {
        int n = socket.send(data + sent, chunk(size - sent));
        // A send of 0 bytes means the time-out passed with nothing sent; check() ends the loop
        // once the deadline has passed.
        if (n == 0) idle_pause();
        sent += static_cast<std::uint64_t>(n);
        check();
    }
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    // Clamps at the largest value instead of wrapping: a 100-byte header with a Content-Length
    // near 2^64 gives the maximum, not a small total.
    return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// Tests only the first five bytes, and memcmp matches the method with its exact case.
bool is_head_request(const char* data, int size) { return size >= 5 && std::memcmp(data, "HEAD ", 5) == 0; }

// Chunked request bodies cannot be framed by Content-Length, and a worker
// that reads them differently from the relay would see a different request.
bool has_transfer_encoding(const char* data, int header_end) {
    // The leading "\r\n" ties the match to the start of a header line, so the request line never
    // matches.
    return ifind_text(data, 0, header_end + 2, "\r\ntransfer-encoding:") != -1;
}

// 1xx, 204 and 304 responses never carry a body, whatever their header says.
bool is_bodiless_status(const char* data, int header_end) {
    // The status code follows the first blank of the status line, and three characters must follow
    // that blank before header_end.
    int blank = find_text(data, 0, header_end, " ");
    if (blank < 0 || blank + 3 >= header_end) return false;
    const char* code = data + blank + 1;
    // "HTTP/1.1 204 No Content" has its blank at 8 and code "204"; any code starting with 1 counts
    // as 1xx.
    return code[0] == '1' || std::memcmp(code, "204", 3) == 0 || std::memcmp(code, "304", 3) == 0;
}

}  // namespace

// Serves each request of one client connection until the response does not keep the connection
// alive, the endpoint stops, or an error or time-out ends it, and every exception is caught here.
// On the way out it may send a 408 reply, releases any worker still held and closes both sockets.
void endpoint_t::handle_connection(std::shared_ptr<zyl::net::socket_t> client) {
    // Holds the request header with any bytes read past it, and later the response header.
    char first_buffer[first_buffer_size];
    // Staging area for body chunks that pass through a temporary file, also lent to
    // relay_buffered_response.
    char big_data_buffer[chunk_size];
    // At most one of these holds a request body at a time: memory for smaller requests, a
    // temporary file for larger ones.
    std::unique_ptr<char[]> residual_buffer;
    std::unique_ptr<file_buffer_t> file_buffer;
    // Kept across requests, so a worker's data connection is reused while the same worker serves
    // this client.
    std::shared_ptr<zyl::net::socket_t> process_socket;
    // Bytes that came behind the last request: the start of the next one.
    std::vector<char> pipelined;
    http_header_t request_header_info;
    http_header_t response_header_info;
    std::shared_ptr<subprocesses_t> pool;
    // The handler and the worker slot currently held; -1 means none, and a held slot must be freed
    // with release_task.
    int handler_index = -1;
    int process_index = -1;
    timeout_t client_timeout;
    timeout_t process_timeout;
    bool first_request = true;
    // Set when the client should get the 408 reply before the connection closes.
    bool reply_408 = false;

    const char* ip = client->get_address();
    const int port = client->get_port();
    const auto keep_alive_timeout = config.keepAliveTimeout;
    const auto max_request_timeout = config.maxRequestTimeout;
    const auto max_response_timeout = config.maxResponseTimeout;
    // A negative setting counts as 0, which sends every request body still to be read through a
    // temporary file.
    const auto transmission_buffer_size = static_cast<std::uint64_t>(std::max(0, config.transmissionBufferSize));
    // A kept-alive connection waits for its next request in steps of the
    // client time-out, the last step ending at the keep-alive deadline: the
    // usual case, a request that comes soon, then costs no time-out changes.
    const bool stepped_idle_wait =
        config.clientSocketTimeout > 0 && config.clientSocketTimeout <= keep_alive_timeout;

    try {
        client->set_no_delay(true);
        for (;;) {
            // The request header.
            const auto start_request = clock_type::now();
            // Later requests keep the time-out left by the previous idle wait, which is restored
            // when the first new byte arrives.
            if (first_request) client_timeout.set(*client, config.clientSocketTimeout);
            int header_length = 0;
            bool complete = false;
            // Bytes left over from the last request start this header, and they may already hold
            // all of it.
            if (!pipelined.empty()) {
                std::memcpy(first_buffer, pipelined.data(), pipelined.size());
                header_length = static_cast<int>(pipelined.size());
                pipelined.clear();
                complete = parse_request_header(first_buffer, header_length, request_header_info);
                if (!complete && header_length > header_limit)
                    throw std::runtime_error("Request header size exceeds maximum packet size");
            }
            while (!complete) {
                // Idle: a kept-alive connection waiting for the first byte of its next request.
                const bool idle = !first_request && header_length == 0;
                // Without stepping, one wait covers the whole keep-alive period.
                if (idle && !stepped_idle_wait) client_timeout.set(*client, keep_alive_timeout);
                int n = client->recv(first_buffer + header_length, chunk_size);
                const auto elapsed = seconds_since(start_request);
                // 0 bytes means the socket's time-out passed with nothing received.
                if (n == 0) {
                    // Only a wait with no header bytes at all ends at the keep-alive limit. A
                    // later request breaks out to send the 408 reply, while the first request
                    // throws, which leads to the same reply through the catch below but is also
                    // logged.
                    if (header_length == 0 && elapsed >= keep_alive_timeout) {
                        if (!first_request) {
                            reply_408 = true;
                            break;
                        }
                        throw zyl::except::max_request_timeout(ip, port);
                    }
                    // Any wait, with a partial header or none, is bounded by maxRequestTimeout
                    // from the start of this request.
                    if (elapsed > max_request_timeout) throw zyl::except::max_request_timeout(ip, port);
                    // With clientSocketTimeout 5 and keepAliveTimeout 12, waits end at 5 and 10
                    // seconds; at 10 only 2 are left, so the time-out drops to 2 and the next wait
                    // ends at the 12-second limit.
                    if (idle && stepped_idle_wait) {
                        const long long left = keep_alive_timeout - elapsed;
                        if (left > 0 && left < config.clientSocketTimeout)
                            client_timeout.set(*client, static_cast<int>(left));
                    }
                    idle_pause();
                    continue;
                }
                // The first byte after an idle wait restores the regular client time-out.
                if (idle) client_timeout.set(*client, config.clientSocketTimeout);
                if (elapsed > max_request_timeout) throw zyl::except::max_request_timeout(ip, port);
                header_length += n;
                complete = parse_request_header(first_buffer, header_length, request_header_info);
                if (!complete && header_length > header_limit)
                    throw std::runtime_error("Request header size exceeds maximum packet size");
            }
            // Reached only through the break for a kept-alive client that sent nothing.
            if (reply_408) break;
            first_request = false;
            g_trc << "Request: " << ip << ": PORT:" << port << "; Path: " << request_header_info.target;

            // Rejected before any worker is chosen, and the connection then closes without a
            // reply.
            if (has_transfer_encoding(first_buffer, request_header_info.header_end))
                throw std::runtime_error("Transfer-Encoding is not supported");
            const int handler = select_handler(request_header_info);
            const bool head_request = is_head_request(first_buffer, header_length);

            // The request body: exactly Content-Length bytes behind the header.
            const auto header_size = static_cast<std::uint64_t>(request_header_info.header_end) + 4;
            // Refuses a Content-Length that would wrap the 64-bit total.
            if (request_header_info.content_length > std::numeric_limits<std::uint64_t>::max() - header_size)
                throw std::runtime_error("Invalid request http header");
            const std::uint64_t total = header_size + request_header_info.content_length;
            // A 300-byte header with Content-Length 100 gives total 400. If 450 bytes were read,
            // the last 50 go to pipelined and header_length becomes 400, so first_buffer then
            // holds the header and the whole body.
            if (static_cast<std::uint64_t>(header_length) > total) {
                pipelined.assign(first_buffer + total, first_buffer + header_length);
                header_length = static_cast<int>(total);
            }
            // Bounds reading and sending the body by maxRequestTimeout, counted from the start of
            // the header.
            const auto request_check = [&] {
                if (seconds_since(start_request) > max_request_timeout)
                    throw zyl::except::max_request_timeout_fi(ip, port, request_header_info.host.c_str(),
                                                              request_header_info.target.c_str());
            };
            std::uint64_t received = static_cast<std::uint64_t>(header_length);
            // Body bytes not yet read; those already in first_buffer are sent with the header.
            const std::uint64_t residual_size = total - received;
            if (residual_size > 0) {
                // The whole request, header included, must be below transmissionBufferSize to stay
                // in memory; with a setting of 1000000, a 2000000-byte request goes to a temporary
                // file.
                if (total < transmission_buffer_size) {
                    residual_buffer = std::make_unique_for_overwrite<char[]>(residual_size);
                    while (received < total) {
                        // The offset into residual_buffer is the number of body bytes read past
                        // header_length.
                        char* at = residual_buffer.get() + (received - static_cast<std::uint64_t>(header_length));
                        int n = client->recv(at, chunk(total - received));
                        // A time-out with nothing read only pauses; request_check ends the loop
                        // once the request's deadline has passed.
                        if (n == 0) idle_pause();
                        received += static_cast<std::uint64_t>(n);
                        request_check();
                    }
                } else {
                    file_buffer = std::make_unique<file_buffer_t>();
                    while (received < total) {
                        int n = client->recv(big_data_buffer, chunk(total - received));
                        if (n == 0) idle_pause();
                        else file_buffer->write(big_data_buffer, n);
                        received += static_cast<std::uint64_t>(n);
                        request_check();
                    }
                }
            }

            // A worker: the one held while the handler is the same and the
            // worker still active, else a newly selected one.
            if (process_index != -1 && (handler_index != handler || !pool->is_active(process_index))) {
                // Released before choosing again, so the old worker's task is given back first.
                pool->release_task(process_index);
                process_index = -1;
            }
            if (process_index == -1) {
                handler_index = handler;
                pool = pools[static_cast<std::size_t>(handler)];
                process_index = pool->select_process(2);
                // A newly selected worker needs its own data connection, so any old one is closed.
                if (process_socket) {
                    process_socket->close(false);
                    process_socket.reset();
                }
            }
            if (!process_socket) {
                process_socket.reset(
                    zyl::net::make_socket("127.0.0.1", pool->get_process(process_index).data_port.load()));
                // A fresh socket's time-out is unknown to the cache, so the cache is reset before
                // setting it.
                process_timeout.forget();
                process_timeout.set(*process_socket, config.serverSocketTimeout);
                process_socket->connect();
                process_socket->set_no_delay(true);
            }

            // The request, unchanged.
            send_all(*process_socket, first_buffer, static_cast<std::uint64_t>(header_length), request_check);
            // The rest of the body follows in the order it was read, and each buffer is dropped
            // once sent.
            if (residual_buffer) {
                send_all(*process_socket, residual_buffer.get(), residual_size, request_check);
                residual_buffer.reset();
            } else if (file_buffer) {
                for (std::uint64_t left = residual_size; left > 0;) {
                    const int n = chunk(left);
                    // Reads the temporary file back in order, at most 65536 bytes per step.
                    file_buffer->read(big_data_buffer, static_cast<unsigned>(n));
                    send_all(*process_socket, big_data_buffer, static_cast<std::uint64_t>(n), request_check);
                    left -= static_cast<std::uint64_t>(n);
                }
                file_buffer.reset();
            }

            // The response header. The first bytes may take up to
            // maxResponseTimeout; waiting for them in steps of the socket's
            // usual time-out spares two time-out changes per request on a
            // kept data connection.
            const auto start_response = clock_type::now();
            const int server_timeout = config.serverSocketTimeout;
            // With serverSocketTimeout 5 and maxResponseTimeout 12, waits end at 5 and 10 seconds;
            // at 10 only 2 are left, so the time-out drops to 2, and the wait ending at 12 throws
            // with nothing left.
            const bool stepped_wait = server_timeout > 0 && server_timeout <= max_response_timeout;
            // Without stepping, the first bytes get one wait of the full response limit.
            if (!stepped_wait) process_timeout.set(*process_socket, max_response_timeout);
            int response_length = 0;
            for (;;) {
                int n = process_socket->recv(first_buffer + response_length, chunk_size);
                if (n == 0) {
                    const long long left = max_response_timeout - seconds_since(start_response);
                    // Once part of the header has arrived, a single stalled wait fails the
                    // request; without stepping, any stalled wait does.
                    if (!stepped_wait || response_length > 0 || left <= 0)
                        throw std::runtime_error("Failed to get data from server");
                    if (left < server_timeout) process_timeout.set(*process_socket, static_cast<int>(left));
                    continue;
                }
                // Data that arrives after the limit still fails the request.
                if (seconds_since(start_response) > max_response_timeout)
                    throw zyl::except::max_request_timeout(ip, port);
                // After the first bytes the regular worker time-out applies again; the cache makes
                // this a no-op on later reads.
                process_timeout.set(*process_socket, config.serverSocketTimeout);
                response_length += n;
                // The parsed header_end and content_length frame the response body below.
                if (parse_response_header(first_buffer, response_length, response_header_info)) break;
                if (response_length > header_limit)
                    throw std::runtime_error("Response header size exceeds maximum packet size");
            }

            // The response, relayed as it comes while the worker stays active.
            const auto response_header_size = static_cast<std::uint64_t>(response_header_info.header_end) + 4;
            // A 200-byte header with Content-Length 1000 gives 1200; the same header answering
            // HEAD, or with status 304, gives 200.
            const std::uint64_t response_total =
                head_request || is_bodiless_status(first_buffer, response_header_info.header_end)
                    ? response_header_size
                    : saturating_add(response_header_size, response_header_info.content_length);
            const auto response_check = [&] {
                if (seconds_since(start_response) > max_response_timeout)
                    throw zyl::except::max_response_timeout_fi(ip, port, request_header_info.host.c_str(),
                                                               request_header_info.target.c_str());
            };
            // Bytes beyond the response would be taken for the start of the
            // next one: such a data connection is not used again.
            bool reusable = true;
            // With response_total 1200 and 1300 bytes read, only 1200 are relayed, the last 100
            // are dropped, and the data connection is closed afterwards.
            std::uint64_t in_hand = static_cast<std::uint64_t>(response_length);
            if (in_hand > response_total) {
                in_hand = response_total;
                reusable = false;
            }
            bool buffered = false;
            // Forwards the bytes already read while the worker stays active. Once it is not, the
            // unsent part and the rest of the response go through relay_buffered_response, which
            // releases the worker before sending.
            for (std::uint64_t sent = 0; sent < in_hand;) {
                if (!pool->is_active(process_index)) {
                    relay_buffered_response(first_buffer + sent, static_cast<int>(in_hand - sent),
                                            response_total - sent, client, process_socket, pool, process_index,
                                            start_response, request_header_info, max_response_timeout,
                                            big_data_buffer);
                    buffered = true;
                    break;
                }
                int n = client->send(first_buffer + sent, chunk(in_hand - sent));
                if (n == 0) idle_pause();
                sent += static_cast<std::uint64_t>(n);
                response_check();
            }
            // Streams the rest of the body from worker to client in chunks, switching to the
            // buffered relay as soon as the worker is no longer active.
            for (std::uint64_t relayed = in_hand; !buffered && relayed < response_total;) {
                if (!pool->is_active(process_index)) {
                    relay_buffered_response(nullptr, 0, response_total - relayed, client, process_socket, pool,
                                            process_index, start_response, request_header_info,
                                            max_response_timeout, big_data_buffer);
                    buffered = true;
                    break;
                }
                int n = process_socket->recv(first_buffer, chunk_size);
                // A worker that sends nothing only causes a pause; the response deadline ends the
                // wait.
                if (n == 0) {
                    idle_pause();
                    response_check();
                    continue;
                }
                auto got = static_cast<std::uint64_t>(n);
                // Bytes beyond the response are cut off, and the data connection is closed
                // afterwards.
                if (got > response_total - relayed) {
                    got = response_total - relayed;
                    reusable = false;
                }
                response_check();
                // Checked again after receiving, so these bytes also go through the buffered relay
                // if the worker stopped being active meanwhile.
                if (!pool->is_active(process_index)) {
                    relay_buffered_response(first_buffer, static_cast<int>(got), response_total - relayed, client,
                                            process_socket, pool, process_index, start_response,
                                            request_header_info, max_response_timeout, big_data_buffer);
                    buffered = true;
                    break;
                }
                send_all(*client, first_buffer, got, response_check);
                relayed += got;
            }
            if (!reusable) {
                // With the socket gone, the next request opens a fresh data connection.
                process_socket->close(false);
                process_socket.reset();
            }

            // Only the response's Connection value, compared exactly with "keep-alive", keeps the
            // loop going, and a keepAliveTimeout of 0 always ends it after one request.
            if (response_header_info.connection != "keep-alive" || is_stopping() || keep_alive_timeout == 0) break;
        }
    } catch (const zyl::except::max_request_timeout& e) {
        // Only this exception type leads to the 408 reply; other failures close the connection
        // without one.
        reply_408 = true;
        g_dbg << "IP:" << ip << " PORT:" << port << " " << e.what();
    } catch (const std::exception& e) {
        g_dbg << "IP:" << ip << " PORT:" << port << " " << e.what();
    } catch (...) {
        g_dbg << "Unknown Exception in handler";
    }

    if (reply_408) {
        try {
            // A one-second time-out keeps a stalled client from delaying the close for long, and
            // send errors are ignored because the connection closes anyway.
            client->set_timeout(1);
            client->send(timeout_reply, timeout_reply_size);
        } catch (...) {
        }
    }
    // relay_buffered_response sets process_index to -1 after its own release, so no slot is
    // released twice.
    if (process_index != -1) {
        try {
            pool->release_task(process_index);
        } catch (...) {
        }
    }
    file_buffer.reset();
    if (process_socket) process_socket->close(false);
    client->close(false);
}

// Used when the worker is no longer active partway through a response. Reads everything the worker
// still has to send into memory or a temporary file, releases the worker, then sends data and the
// stored rest to the client. Every step is bounded by maxResponseTimeout from start_response.
void endpoint_t::relay_buffered_response(const char* data, int data_length, std::uint64_t remaining,
                                         const std::shared_ptr<zyl::net::socket_t>& client,
                                         const std::shared_ptr<zyl::net::socket_t>& worker,
                                         const std::shared_ptr<subprocesses_t>& pool, int& process_index,
                                         std::chrono::steady_clock::time_point start_response,
                                         const http_header_t& request, int max_response_timeout, char* buffer) {
    const auto check = [&] {
        if (seconds_since(start_response) > max_response_timeout)
            throw zyl::except::max_response_timeout_fi(client->get_address(), client->get_port(),
                                                       request.host.c_str(), request.target.c_str());
    };
    // remaining includes data, so rest is what the worker has yet to send; remaining 1500000 with
    // data_length 100000 gives rest 1400000, above a setting of 1000000, so the rest goes to a
    // file.
    const std::uint64_t rest = remaining - static_cast<std::uint64_t>(data_length);
    // A rest at or below transmissionBufferSize stays in memory; a negative setting counts as 0,
    // so any rest above 0 then goes to a file.
    const bool in_memory = rest <= static_cast<std::uint64_t>(std::max(0, config.transmissionBufferSize));
    std::unique_ptr<char[]> mem_buffer;
    std::unique_ptr<file_buffer_t> file_buffer;
    if (in_memory)
        mem_buffer = std::make_unique_for_overwrite<char[]>(rest);
    else
        file_buffer = std::make_unique<file_buffer_t>();

    for (std::uint64_t read = 0; read < rest;) {
        // In memory each read lands at its final offset; otherwise it passes through buffer into
        // the file.
        int n = worker->recv(in_memory ? mem_buffer.get() + read : buffer, chunk(rest - read));
        if (n == 0)
            idle_pause();
        else if (!in_memory)
            file_buffer->write(buffer, n);
        read += static_cast<std::uint64_t>(n);
        check();
    }

    // The old process may stop once its request count drops, even while the
    // client is still being served from the copy.
    if (process_index != -1 && pool) {
        pool->release_task(process_index);
        process_index = -1;
    }

    // The bytes already in hand go first, then the stored rest in order; with a null data and
    // length 0 nothing is sent here.
    send_all(*client, data, static_cast<std::uint64_t>(data_length), check);
    if (in_memory) {
        send_all(*client, mem_buffer.get(), rest, check);
    } else {
        for (std::uint64_t left = rest; left > 0;) {
            const int n = chunk(left);
            // Reads the file back in order, at most 65536 bytes per step, reusing the caller's
            // buffer.
            file_buffer->read(buffer, static_cast<unsigned>(n));
            send_all(*client, buffer, static_cast<std::uint64_t>(n), check);
            left -= static_cast<std::uint64_t>(n);
        }
    }
}

}  // namespace application
