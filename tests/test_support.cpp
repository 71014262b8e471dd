#include "test_support.h"

#include "support/logger.h"
#include "support/random.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <optional>
#include <set>
#include <thread>
#include <utility>

namespace zyl::test {

temp_dir_t::temp_dir_t() {
    unsigned char bytes[8];
    zyl::random_bytes(bytes, sizeof bytes);
    std::string name = "zyl-test-";
    static const char hex[] = "0123456789abcdef";
    for (unsigned char b : bytes) {
        name += hex[b >> 4];
        name += hex[b & 15];
    }
    dir = std::filesystem::temp_directory_path() / name;
    std::filesystem::create_directories(dir);
}

temp_dir_t::~temp_dir_t() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}

bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
        if (pred()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

log_capture_t::log_capture_t(log_level_t level) : old_level(g_logger.get_level()) {
    g_logger.set_console(&stream);
    g_logger.set_level(level);
}

log_capture_t::~log_capture_t() {
    g_logger.set_console(nullptr);
    g_logger.set_level(old_level);
}

std::string log_capture_t::locked_buffer_t::snapshot() {
    std::lock_guard lock(mutex);
    return str();
}

std::streamsize log_capture_t::locked_buffer_t::xsputn(const char* s, std::streamsize n) {
    std::lock_guard lock(mutex);
    return std::stringbuf::xsputn(s, n);
}

log_capture_t::locked_buffer_t::int_type log_capture_t::locked_buffer_t::overflow(int_type c) {
    std::lock_guard lock(mutex);
    return std::stringbuf::overflow(c);
}

std::string log_capture_t::text() const { return const_cast<locked_buffer_t&>(buffer).snapshot(); }

bool log_capture_t::wait_for(const std::string& needle, std::chrono::milliseconds timeout) const {
    return wait_until([&] { return contains(needle); }, timeout);
}

namespace {

// Test ports lie below the kernel's range for automatic ports and apart from
// the ranges the server draws worker ports from by default (20001..20700) and
// the worker module's node tests draw from (21000 and up).
constexpr int first_test_port = 10000;
constexpr int last_test_port = 19999;

// Every test process draws from the one range. A process locks the byte at
// the offset of each port it drew in this file and keeps the lock until it
// ends, so two processes never hold the same port. The locks belong to the
// open file description, not to the process, so that closing some other
// descriptor of the file cannot drop them.
const char* const reservations_file = "/tmp/zyl-test-ports.lock";

// The kernel's range for automatic ports; nothing when it cannot be read.
std::optional<std::pair<int, int>> automatic_ports() {
    std::ifstream in("/proc/sys/net/ipv4/ip_local_port_range");
    int low = 0, high = 0;
    if (in >> low >> high) return std::make_pair(low, high);
    return std::nullopt;
}

// True when a socket of the family can bind the port on every address, with
// no reuse option: nothing listens there, nothing is bound there, and no
// connection lingers there.
bool can_bind(int family, int port) {
    int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Without IPv6 on the machine nothing can hold an IPv6 port.
    if (fd < 0) return family == AF_INET6;
    int result = -1;
    if (family == AF_INET) {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_ANY);
        addr.sin_port = htons(static_cast<std::uint16_t>(port));
        result = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    } else {
        int only = 1;
        ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof only);
        sockaddr_in6 addr{};
        addr.sin6_family = AF_INET6;
        addr.sin6_addr = in6addr_any;
        addr.sin6_port = htons(static_cast<std::uint16_t>(port));
        result = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        if (result != 0 && errno == EADDRNOTAVAIL) result = 0;
    }
    ::close(fd);
    return result == 0;
}

bool port_free(int port) { return can_bind(AF_INET, port) && can_bind(AF_INET6, port); }

// A port the kernel picked; the last resort when the range has none left.
int kernel_picked_port() {
    const auto listener = listen_on_loopback();
    ::close(listener.fd);
    return listener.port;
}

class port_reservations_t {
public:
    port_reservations_t() {
        const auto automatic = automatic_ports();
        for (int port = first_test_port; port <= last_test_port; ++port)
            if (!automatic || port < automatic->first || port > automatic->second) candidates.push_back(port);
        fd = ::open(reservations_file, O_RDWR | O_CREAT | O_CLOEXEC, 0666);
        // Test runs under other accounts share the file too.
        if (fd >= 0) ::fchmod(fd, 0666);
        // Processes that start together begin at different places.
        std::uint32_t start = 0;
        zyl::random_bytes(&start, sizeof start);
        if (!candidates.empty()) next = start % candidates.size();
    }

    int draw() {
        std::lock_guard guard(mutex);
        for (size_t left = candidates.size(); left > 0; --left) {
            const int port = candidates[next];
            next = (next + 1) % candidates.size();
            if (own.count(port) || !lock(port, F_WRLCK)) continue;
            if (!port_free(port)) {
                lock(port, F_UNLCK);
                continue;
            }
            own.insert(port);
            return port;
        }
        return kernel_picked_port();
    }

private:
    // Without the file, the ports are still probed, only not shared out.
    bool lock(int port, short type) {
        if (fd < 0) return true;
        struct flock range {};
        range.l_type = type;
        range.l_whence = SEEK_SET;
        range.l_start = port;
        range.l_len = 1;
        return ::fcntl(fd, F_OFD_SETLK, &range) == 0;
    }

    std::mutex mutex;
    std::vector<int> candidates;
    size_t next = 0;
    std::set<int> own;
    int fd = -1;
};

}  // namespace

int unused_port() {
    // Never destroyed: the reservations last as long as the process.
    static port_reservations_t* reservations = new port_reservations_t;
    return reservations->draw();
}

bool address_in_use(const std::string& failure_text) {
    return failure_text.find("already in use") != std::string::npos ||
           failure_text.find("EADDRINUSE") != std::string::npos;
}

namespace {

sockaddr_in loopback(int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

}  // namespace

loopback_listener_t listen_on_loopback() {
    loopback_listener_t listener;
    listener.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = loopback(0);
    if (listener.fd < 0 || ::bind(listener.fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener.fd, 16) != 0) {
        if (listener.fd >= 0) ::close(listener.fd);
        throw std::runtime_error("cannot listen on 127.0.0.1");
    }
    socklen_t length = sizeof address;
    ::getsockname(listener.fd, reinterpret_cast<sockaddr*>(&address), &length);
    listener.port = ntohs(address.sin_port);
    return listener;
}

int connect_to_loopback(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = loopback(port);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        if (fd >= 0) ::close(fd);
        throw std::runtime_error("cannot connect to 127.0.0.1:" + std::to_string(port));
    }
    return fd;
}

held_connections_t::held_connections_t(int port, size_t count) {
    try {
        for (size_t i = 0; i < count; ++i) fds.push_back(connect_to_loopback(port));
    } catch (...) {
        close_all();
        throw;
    }
}

held_connections_t::~held_connections_t() { close_all(); }

void held_connections_t::close_all() {
    for (int fd : fds) ::close(fd);
    fds.clear();
}

bool held_connections_t::send_to_each(const std::string& bytes) {
    for (int fd : fds)
        if (::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(bytes.size())) return false;
    return true;
}

size_t held_connections_t::closed_by_server() {
    size_t closed = 0;
    for (int fd : fds) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 0) <= 0) continue;
        char byte;
        if (::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) <= 0) ++closed;
    }
    return closed;
}

size_t count_in(const std::string& text, const std::string& needle) {
    size_t n = 0;
    for (size_t at = 0; (at = text.find(needle, at)) != std::string::npos; at += needle.size()) ++n;
    return n;
}

bool port_listening(int port) {
    char local[8];
    std::snprintf(local, sizeof local, ":%04X", static_cast<unsigned>(port));
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream in(table);
        std::string line;
        std::getline(in, line);  // the column names
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string slot, local_address, remote_address, state;
            fields >> slot >> local_address >> remote_address >> state;
            const bool on_port =
                local_address.size() >= 5 && local_address.compare(local_address.size() - 5, 5, local) == 0;
            if (on_port && state == "0A") return true;
        }
    }
    return false;
}

std::vector<std::filesystem::path> descriptors_into(const std::filesystem::path& dir, int pid) {
    const std::filesystem::path fds =
        std::filesystem::path("/proc") / (pid == 0 ? std::string("self") : std::to_string(pid)) / "fd";
    const std::string prefix = dir.string() + "/";
    std::vector<std::filesystem::path> found;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(fds, error)) {
        std::error_code link_error;
        const auto target = std::filesystem::read_symlink(entry.path(), link_error);
        if (!link_error && target.string().rfind(prefix, 0) == 0) found.push_back(entry.path());
    }
    return found;
}

std::filesystem::path source_dir() { return ZYL_SOURCE_DIR; }
std::filesystem::path binary_dir() { return ZYL_BINARY_DIR; }

}  // namespace zyl::test
