/*
 * Implements a blocking HTTP/1.1 test client on the loopback interface. Received bytes gather in
 * the connection's buffer through fill, which polls until a deadline and then does a single recv.
 * read_response parses a header and the body given by Content-Length out of that buffer, and
 * leaves any further bytes there for the next call. Once the peer closes, a sticky closed flag
 * stops all later reads.
 */
#include "http_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace zyl::test {

http_connection_t::http_connection_t(int port, int receive_buffer) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error("socket failed");
    // The receive buffer is set before connect, so the size applies to the connection from its
    // start.
    if (receive_buffer > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        // errno is saved first because close may change it.
        int code = errno;
        ::close(fd);
        throw std::runtime_error(std::string("connect failed: ") + std::strerror(code));
    }
}

http_connection_t::~http_connection_t() {
    if (fd >= 0) ::close(fd);
}

void http_connection_t::send(const std::string& bytes) {
    size_t sent = 0;
    while (sent < bytes.size()) {
        // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of a SIGPIPE
        // that would end the test process.
        ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw std::runtime_error(std::string("send failed: ") + std::strerror(errno));
        }
        sent += static_cast<size_t>(n);
    }
}

bool http_connection_t::fill(std::chrono::steady_clock::time_point deadline, size_t most) {
    if (closed) return false;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    // A deadline that has passed gives a timeout of 0. poll then checks once without waiting, so
    // data that has already arrived can still be read.
    int ready = ::poll(&p, 1, static_cast<int>(std::max<long long>(0, left.count())));
    if (ready <= 0) return false;
    char chunk[65536];
    ssize_t n = ::recv(fd, chunk, std::min(most, sizeof chunk), 0);
    // A return of 0 means an orderly close, and a negative one means an error such as a reset.
    // Both mark the connection closed for good.
    if (n <= 0) {
        closed = true;
        return false;
    }
    buffer.append(chunk, static_cast<size_t>(n));
    return true;
}

std::optional<relay_response_t> http_connection_t::read_response(bool header_only, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    size_t end;
    while ((end = buffer.find("\r\n\r\n")) == std::string::npos)
        if (!fill(deadline)) return std::nullopt;
    relay_response_t response;
    response.header = buffer.substr(0, end + 4);
    std::string lower = response.header;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    size_t length = 0;
    // 17 is the length of "\r\ncontent-length:". The leading CRLF makes the search match only at
    // the start of a header line. With header_only set, the length stays 0 and only the header is
    // consumed.
    if (auto at = lower.find("\r\ncontent-length:"); at != std::string::npos && !header_only)
        length = std::stoul(lower.substr(at + 17));
    // The status is read after the first space. For example, "http/1.1 404 not found" gives 404.
    if (auto blank = lower.find(' '); blank != std::string::npos) response.status = std::atoi(lower.c_str() + blank + 1);
    // For example, a header ending at offset 40 with Content-Length 5 needs 40 + 4 + 5 = 49
    // buffered bytes.
    while (buffer.size() < end + 4 + length)
        if (!fill(deadline)) return std::nullopt;
    response.body = buffer.substr(end + 4, length);
    buffer.erase(0, end + 4 + length);
    return response;
}

bool http_connection_t::read_some(size_t n, std::chrono::milliseconds timeout) {
    return fill(std::chrono::steady_clock::now() + timeout, n);
}

std::optional<std::string> http_connection_t::read_to_close(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (fill(deadline)) {
    }
    // The loop above ends either on close or on timeout, and the closed flag tells the two apart.
    if (!closed) return std::nullopt;
    std::string all;
    all.swap(buffer);
    return all;
}

std::string make_request(const std::string& target, const std::string& method, const std::string& body,
                    const std::string& extra_headers) {
    std::string text = method + " " + target + " HTTP/1.1\r\nHost: localhost\r\n" + extra_headers;
    // A POST with an empty body still sends "Content-Length: 0".
    if (!body.empty() || method == "POST") text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    return text + "\r\n" + body;
}

std::optional<relay_response_t> http_get(int port, const std::string& target, const std::string& host) {
    try {
        http_connection_t client(port);
        client.send("GET " + target + " HTTP/1.1\r\nHost: " + host + "\r\n\r\n");
        return client.read_response();
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

}  // namespace zyl::test
