#include "server/client_connection.h"

#include "server/endpoint.h"
#include "support/clock.h"
#include "support/except.h"
#include "support/logger.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string_view>

namespace application {

namespace {

constexpr int header_limit = 65536;
constexpr int buffer_size = 2 * transfer_chunk;

constexpr char timeout_reply[] = "HTTP 408 Request Timeout\r\nConnection: close\r\n\r\n\r\n";
constexpr int timeout_reply_size = sizeof timeout_reply - 1;
static_assert(timeout_reply_size == 49);

constexpr char continue_reply[] = "HTTP/1.1 100 Continue\r\n\r\n";

// A request goes to at most this many workers when the first ones are gone.
constexpr int worker_attempts = 3;

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// 1xx, 204 and 304 responses never carry a body, whatever their header says.
bool is_bodiless_status(int status) { return (status >= 100 && status < 200) || status == 204 || status == 304; }

// An interim response: the final one follows on the same connection. 101
// switches protocols and ends the exchange instead.
bool is_interim_status(int status) { return status >= 100 && status < 200 && status != 101; }

// Chunked request bodies cannot be framed by Content-Length, and a worker
// that reads them differently from the relay would see a different request.
bool has_transfer_encoding(const char* data, int header_end) {
    return ifind_text(data, 0, header_end + 2, "\r\ntransfer-encoding:") != -1;
}

// A request that changes nothing, so sending it once more does no harm.
bool is_safe_method(const char* data, int size) {
    const std::string_view request(data, static_cast<size_t>(size));
    return request.starts_with("GET ") || request.starts_with("HEAD ") || request.starts_with("OPTIONS ");
}

// The worker's end of a data connection failed: refused, reset, closed.
bool is_link_failure(const std::exception& e) {
    return dynamic_cast<const zyl::except::connection_error*>(&e) || dynamic_cast<const zyl::except::connreset*>(&e) ||
           dynamic_cast<const zyl::except::socketempty*>(&e) || dynamic_cast<const zyl::except::socketsend*>(&e) ||
           dynamic_cast<const zyl::except::socketrec*>(&e) || dynamic_cast<const zyl::except::connrefused*>(&e);
}

// HTTP/1.1 and later; a 1.0 client is never sent an interim response.
bool speaks_http11(const char* data, int header_end) {
    int line_end = find_text(data, 0, header_end + 2, "\r\n");
    return line_end >= 8 && std::memcmp(data + line_end - 8, "HTTP/1.0", 8) != 0;
}

}  // namespace

client_connection_t::client_connection_t(std::shared_ptr<endpoint_t> owner, std::unique_ptr<zyl::net::socket_t> socket,
                                         connection_limit_t::slot_t admitted)
    : endpoint(std::move(owner)),
      config(endpoint->get_config()),
      client(std::move(socket)),
      slot(std::move(admitted)),
      ip(client->get_address()),
      port(client->get_port()),
      buffer(std::make_unique_for_overwrite<char[]>(buffer_size)),
      scratch(std::make_unique_for_overwrite<char[]>(transfer_chunk)) {}

client_connection_t::~client_connection_t() = default;

void client_connection_t::set_client_timeout(int seconds) {
    if (seconds == client_timeout) return;
    client->set_timeout(seconds);
    client_timeout = seconds;
}

void client_connection_t::run() {
    try {
        client->set_no_delay(true);
        serve_requests();
    } catch (const zyl::except::max_request_timeout& e) {
        reply_408 = true;
        g_dbg << "IP:" << ip << " PORT:" << port << " " << e.what();
    } catch (const std::exception& e) {
        g_dbg << "IP:" << ip << " PORT:" << port << " " << e.what();
    } catch (...) {
        g_dbg << "Unknown Exception in handler";
    }
    end_connection();
}

void client_connection_t::serve_requests() {
    for (;;) {
        current.emplace();
        if (!read_request_header()) {
            reply_408 = true;
            return;
        }
        check_request();
        answer_continue();
        read_request_body();
        exchange_with_worker();
        relay_response();
        if (!stays_open()) return;
    }
}

void client_connection_t::end_connection() {
    if (reply_408) {
        try {
            client->set_timeout(1);
            client->send(timeout_reply, timeout_reply_size);
        } catch (...) {
        }
    }
    worker.release();
    current.reset();
    if (data_connection) data_connection->close(false);
    client->close(false);
}

// Empty lines before a request line are skipped; they count towards the
// header limit like the header itself.
bool client_connection_t::read_request_header() {
    current->start_request = clock_type::now();
    if (first_request) set_client_timeout(config.clientSocketTimeout);
    // A kept-alive connection waits for its next request in steps of the
    // client time-out, the last step ending at the keep-alive deadline: the
    // usual case, a request that comes soon, then costs no time-out changes.
    const int keep_alive = config.keepAliveTimeout;
    const bool stepped_idle_wait = config.clientSocketTimeout > 0 && config.clientSocketTimeout <= keep_alive;

    buffered = static_cast<int>(pipelined.size());
    std::copy(pipelined.begin(), pipelined.end(), buffer.get());
    pipelined.clear();
    int skipped = 0;
    for (bool fresh = buffered > 0;; fresh = false) {
        if (!fresh) {
            const bool idle = !first_request && buffered == 0 && skipped == 0;
            if (idle && !stepped_idle_wait) set_client_timeout(keep_alive);
            int n = client->recv(buffer.get() + buffered, transfer_chunk);
            const auto elapsed = zyl::whole_seconds_since(current->start_request);
            if (n == 0) {
                if (buffered == 0 && skipped == 0 && elapsed >= keep_alive) {
                    if (!first_request) return false;
                    throw zyl::except::max_request_timeout(ip.c_str(), port);
                }
                if (elapsed > config.maxRequestTimeout) throw zyl::except::max_request_timeout(ip.c_str(), port);
                if (idle && stepped_idle_wait) {
                    const long long left = keep_alive - elapsed;
                    if (left > 0 && left < config.clientSocketTimeout) set_client_timeout(static_cast<int>(left));
                }
                idle_pause();
                continue;
            }
            if (idle) set_client_timeout(config.clientSocketTimeout);
            if (elapsed > config.maxRequestTimeout) throw zyl::except::max_request_timeout(ip.c_str(), port);
            buffered += n;
        }
        if (const int empty = leading_empty_lines(buffer.get(), buffered); empty > 0) {
            std::memmove(buffer.get(), buffer.get() + empty, static_cast<size_t>(buffered - empty));
            buffered -= empty;
            skipped += empty;
        }
        const bool complete = buffered > 0 && parse_request_header(buffer.get(), buffered, current->request);
        if (complete && current->request.header_end + 4 + skipped <= header_limit) break;
        if (complete || buffered + skipped > header_limit)
            throw std::runtime_error("Request header size exceeds maximum packet size");
    }
    first_request = false;
    g_trc << "Request: " << ip << ": PORT:" << port << "; Path: " << current->request.target;
    return true;
}

void client_connection_t::check_request() {
    const char* data = buffer.get();
    const http_header_t& request = current->request;
    check_request_framing(data, request.header_end);
    if (has_transfer_encoding(data, request.header_end)) throw std::runtime_error("Transfer-Encoding is not supported");
    current->handler_index = endpoint->select_handler(request);
    current->head_request = std::memcmp(data, "HEAD ", 5) == 0;

    const auto header_size = static_cast<std::uint64_t>(request.header_end) + 4;
    if (request.content_length > std::numeric_limits<std::uint64_t>::max() - header_size)
        throw std::runtime_error("Invalid request http header");
    const std::uint64_t total = header_size + request.content_length;
    current->request_total = total;
    if (static_cast<std::uint64_t>(buffered) > total) {
        pipelined.assign(data + total, data + buffered);
        buffered = static_cast<int>(total);
    }
}

// A client that asked to be told before it sends its body would otherwise
// wait for a worker that only hears of the request once the body is here.
void client_connection_t::answer_continue() {
    if (static_cast<std::uint64_t>(buffered) >= current->request_total) return;
    const int header_end = current->request.header_end;
    if (!expects_continue(buffer.get(), header_end) || !speaks_http11(buffer.get(), header_end)) return;
    send_all(*client, continue_reply, sizeof continue_reply - 1, [this] { throw_if_request_overdue(); });
}

void client_connection_t::throw_if_request_overdue() const {
    const http_header_t& request = current->request;
    if (zyl::whole_seconds_since(current->start_request) > config.maxRequestTimeout)
        throw zyl::except::max_request_timeout_fi(ip.c_str(), port, request.host.c_str(), request.target.c_str());
}

void client_connection_t::throw_if_response_overdue() const {
    const http_header_t& request = current->request;
    if (zyl::whole_seconds_since(current->start_response) > config.maxResponseTimeout)
        throw zyl::except::max_response_timeout_fi(ip.c_str(), port, request.host.c_str(), request.target.c_str());
}

// The body: exactly Content-Length bytes behind the header, in memory below
// transmissionBufferSize, else in a body file.
void client_connection_t::read_request_body() {
    const std::uint64_t total = current->request_total;
    const std::uint64_t rest = total - static_cast<std::uint64_t>(buffered);
    if (rest == 0) return;
    const auto file_from = static_cast<std::uint64_t>(std::max(0, config.transmissionBufferSize));
    auto& body = current->body.emplace(rest, total < file_from);
    body.receive(*client, scratch.get(), [this] { throw_if_request_overdue(); });
}

// A worker that died is still chosen until its observer notices. A request
// it never got (its data port refused the connection) goes to another
// worker; so does one that is harmless to repeat (GET, HEAD or OPTIONS with
// no body held here) when its data connection broke before the first byte
// of an answer.
void client_connection_t::exchange_with_worker() {
    relayed_request_t& state = *current;
    const bool repeatable = !state.body && is_safe_method(buffer.get(), buffered);
    int avoid = -1;
    for (int attempt = 1;; ++attempt) {
        bool sent = false;
        try {
            take_worker(avoid);
            sent = true;
            forward_request();
            // The answer's header is read into the buffer the request is in.
            if (repeatable) state.repeat_copy.assign(buffer.get(), buffer.get() + buffered);
            read_response_header();
            return;
        } catch (const std::exception& e) {
            if (attempt >= worker_attempts || state.worker_answered || !is_link_failure(e) || (sent && !repeatable))
                throw;
            g_dbg << "IP:" << ip << " PORT:" << port << " " << e.what() << " (the request goes to another worker)";
        }
        avoid = worker.index();
        worker.release();
        if (data_connection) data_connection->close(false);
        data_connection.reset();
        if (!state.repeat_copy.empty()) {
            std::copy(state.repeat_copy.begin(), state.repeat_copy.end(), buffer.get());
            buffered = static_cast<int>(state.repeat_copy.size());
        }
    }
}

// The worker held for the last request serves this one too while the
// handler is the same and the worker still active.
void client_connection_t::take_worker(int avoid) {
    const int handler_index = current->handler_index;
    if (!worker || worker_handler != handler_index || !worker.is_active()) {
        worker.release();
        worker = worker_lease_t(endpoint->pool_at(handler_index), process_kind_t::any, avoid);
        worker_handler = handler_index;
        if (data_connection) data_connection->close(false);
        data_connection.reset();
    }
    if (data_connection) return;
    data_connection = zyl::net::make_socket("127.0.0.1", worker.data_port());
    data_connection->set_timeout(config.serverSocketTimeout);
    data_connection->connect();
    data_connection->set_no_delay(true);
}

void client_connection_t::forward_request() {
    auto check = [this] { throw_if_request_overdue(); };
    send_all(*data_connection, buffer.get(), static_cast<std::uint64_t>(buffered), check);
    auto& body = current->body;
    if (body) body->send(*data_connection, scratch.get(), check);
    body.reset();
}

// Waits for the worker's next bytes. A client that went away meanwhile ends
// the wait, and with it the connection and its data connection: nobody is
// left to read the answer.
void client_connection_t::wait_for_worker(int timeout_ms) {
    switch (zyl::net::wait_readable(*data_connection, *client, timeout_ms)) {
        case zyl::net::wait_result_t::readable: return;
        case zyl::net::wait_result_t::watched_closed:
            throw std::runtime_error("The client closed the connection while its response was awaited");
        case zyl::net::wait_result_t::timed_out: throw std::runtime_error("Failed to get data from server");
    }
}

// The first bytes may take up to maxResponseTimeout, every later byte of
// the header up to serverSocketTimeout.
void client_connection_t::read_response_header() {
    relayed_request_t& state = *current;
    state.start_response = clock_type::now();
    const auto first_deadline = state.start_response + std::chrono::seconds(config.maxResponseTimeout);
    const int later_wait_ms = config.serverSocketTimeout > 0 ? config.serverSocketTimeout * 1000 : -1;
    buffered = 0;
    for (;;) {
        int wait_ms = later_wait_ms;
        if (buffered == 0) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(first_deadline - clock_type::now());
            wait_ms = config.maxResponseTimeout > 0 ? static_cast<int>(std::max<long long>(0, left.count())) : -1;
        }
        wait_for_worker(wait_ms);
        int n = data_connection->recv(buffer.get() + buffered, transfer_chunk);
        if (n == 0) continue;
        state.worker_answered = true;
        if (zyl::whole_seconds_since(state.start_response) > config.maxResponseTimeout)
            throw zyl::except::max_request_timeout(ip.c_str(), port);
        buffered += n;
        while (parse_response_header(buffer.get(), buffered, state.response)) {
            const int status = response_status(buffer.get(), state.response.header_end);
            if (!is_interim_status(status)) return;
            const int interim_size = state.response.header_end + 4;
            send_all(*client, buffer.get(), static_cast<std::uint64_t>(interim_size),
                     [this] { throw_if_response_overdue(); });
            std::memmove(buffer.get(), buffer.get() + interim_size, static_cast<size_t>(buffered - interim_size));
            buffered -= interim_size;
        }
        if (buffered > header_limit) throw std::runtime_error("Response header size exceeds maximum packet size");
    }
}

// Relayed as it comes while the worker stays active; once it is not, the
// rest goes through relay_buffered.
void client_connection_t::relay_response() {
    const http_header_t& response = current->response;
    const auto header_size = static_cast<std::uint64_t>(response.header_end) + 4;
    const int status = response_status(buffer.get(), response.header_end);
    const std::uint64_t total = current->head_request || is_bodiless_status(status)
                                    ? header_size
                                    : saturating_add(header_size, response.content_length);
    auto check = [this] { throw_if_response_overdue(); };
    // Bytes beyond the response would be taken for the start of the next
    // one: such a data connection is not used again.
    bool reusable = true;
    std::uint64_t in_hand = static_cast<std::uint64_t>(buffered);
    if (in_hand > total) {
        in_hand = total;
        reusable = false;
    }

    for (std::uint64_t sent = 0; sent < in_hand;) {
        if (!worker.is_active()) return relay_buffered(buffer.get() + sent, in_hand - sent, total - sent);
        int n = client->send(buffer.get() + sent, chunk_of(in_hand - sent));
        if (n == 0) idle_pause();
        sent += static_cast<std::uint64_t>(n);
        check();
    }
    const int wait_ms = config.serverSocketTimeout > 0 ? config.serverSocketTimeout * 1000 : -1;
    for (std::uint64_t relayed = in_hand; relayed < total;) {
        if (!worker.is_active()) return relay_buffered(nullptr, 0, total - relayed);
        const auto ready = zyl::net::wait_readable(*data_connection, *client, wait_ms);
        if (ready == zyl::net::wait_result_t::watched_closed)
            throw std::runtime_error("The client closed the connection while its response was relayed");
        int n = ready == zyl::net::wait_result_t::readable ? data_connection->recv(buffer.get(), transfer_chunk) : 0;
        check();
        if (n == 0) continue;
        auto got = static_cast<std::uint64_t>(n);
        if (got > total - relayed) {
            got = total - relayed;
            reusable = false;
        }
        if (!worker.is_active()) return relay_buffered(buffer.get(), got, total - relayed);
        send_all(*client, buffer.get(), got, check);
        relayed += got;
    }
    if (!reusable) {
        data_connection->close(false);
        data_connection.reset();
    }
}

void client_connection_t::relay_buffered(const char* held, std::uint64_t held_size, std::uint64_t remaining) {
    auto check = [this] { throw_if_response_overdue(); };
    const std::uint64_t rest = remaining - held_size;
    const bool in_memory = rest <= static_cast<std::uint64_t>(std::max(0, config.transmissionBufferSize));
    spooled_body_t body(rest, in_memory);
    body.receive(*data_connection, scratch.get(), check);
    // The old process may stop once its request count drops, even while the
    // client is still being served from the copy.
    worker.release();
    send_all(*client, held, held_size, check);
    body.send(*client, scratch.get(), check);
}

bool client_connection_t::stays_open() const {
    return current->response.connection == "keep-alive" && !endpoint->is_stopping() && config.keepAliveTimeout != 0;
}

}  // namespace application
