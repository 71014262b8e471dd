#include "test_support.h"

#include "support/logger.h"
#include "support/random.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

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

int unused_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    int port = ntohs(addr.sin_port);
    ::close(fd);
    return port;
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
