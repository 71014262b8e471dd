#pragma once
// A blocking HTTP client connection on 127.0.0.1 for the server tests.

#include <chrono>
#include <optional>
#include <string>

namespace zyl::test {

struct relay_response_t {
    std::string header;
    std::string body;
    int status = 0;
    std::string raw() const { return header + body; }
};

// A client connection to 127.0.0.1:port.
class http_connection_t {
public:
    // receive_buffer above 0 pins the socket's receive buffer, so a client
    // that stops reading stalls the sender soon.
    explicit http_connection_t(int port, int receive_buffer = 0);
    ~http_connection_t();
    http_connection_t(const http_connection_t&) = delete;
    http_connection_t& operator=(const http_connection_t&) = delete;

    void send(const std::string& bytes);
    // One response framed by its Content-Length (header only when
    // header_only); nothing when the connection closes or the time-out
    // passes first.
    std::optional<relay_response_t> read_response(bool header_only = false,
                                            std::chrono::milliseconds timeout = std::chrono::seconds(15));
    // Everything that arrives until the server closes (or resets) the
    // connection; nothing when it is still open after the time-out.
    std::optional<std::string> read_to_close(std::chrono::milliseconds timeout = std::chrono::seconds(15));
    // Reads at most n bytes into the pending bytes; false once closed.
    bool read_some(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(15));
    // Bytes received and not yet taken by a read.
    const std::string& pending() const { return buffer; }

private:
    // Reads once (at most until the deadline); false once closed or timed out.
    bool fill(std::chrono::steady_clock::time_point deadline, size_t most = 65536);

    int fd = -1;
    std::string buffer;
    bool closed = false;
};

// A GET (or other method) with Host "localhost" and keep-alive.
std::string make_request(const std::string& target, const std::string& method = "GET", const std::string& body = "",
                    const std::string& extra_headers = "");

// One GET on a fresh connection, answer read by its Content-Length.
std::optional<relay_response_t> http_get(int port, const std::string& target, const std::string& host = "localhost");

}  // namespace zyl::test
