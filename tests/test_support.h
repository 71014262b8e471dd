#pragma once
// Helpers shared by the test suites.

#include "support/logger.h"

#include <chrono>
#include <exception>
#include <filesystem>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

namespace zyl::test {

// A fresh directory under the system's temporary directory, removed with the
// object.
class temp_dir_t {
public:
    temp_dir_t();
    ~temp_dir_t();
    temp_dir_t(const temp_dir_t&) = delete;
    temp_dir_t& operator=(const temp_dir_t&) = delete;
    const std::filesystem::path& path() const { return dir; }
    std::filesystem::path operator/(const std::string& name) const { return dir / name; }

private:
    std::filesystem::path dir;
};

// How many times the needle stands in the text, without overlaps.
size_t count_in(const std::string& text, const std::string& needle);

// Polls pred every 10 ms until it holds or the time-out passes.
bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds timeout);

// Captures the lines the global logger writes while the object lives, at the
// given level.
class log_capture_t {
public:
    explicit log_capture_t(log_level_t level = log_level_t::trace);
    ~log_capture_t();
    std::string text() const;
    bool contains(const std::string& needle) const { return text().find(needle) != std::string::npos; }
    // True once a captured line contains the needle (polls).
    bool wait_for(const std::string& needle, std::chrono::milliseconds timeout) const;

private:
    // A string buffer that may be written by the logging thread while the
    // test thread reads it.
    class locked_buffer_t : public std::stringbuf {
    public:
        std::string snapshot();

    protected:
        std::streamsize xsputn(const char* s, std::streamsize n) override;
        int_type overflow(int_type c) override;

    private:
        std::recursive_mutex mutex;
    };

    locked_buffer_t buffer;
    std::ostream stream{&buffer};
    log_level_t old_level;
};

// A TCP port that nothing uses right now and that no other test process on
// the machine is handed while this process lives. It comes from a range that
// the kernel never picks for the local end of a connection or a bind to port
// 0, so only a program outside the tests can still take it before the
// caller binds it. Where a component can bind port 0 and tell its port, that
// is better still.
int unused_port();

// True when a failure's text says that an address was in use.
bool address_in_use(const std::string& failure_text);

// Returns start(port) for a port from unused_port(). A start that fails
// because the port was taken meanwhile is tried again on another port, a
// few times; other failures pass through.
template <typename Start>
auto start_on_unused_port(Start&& start) {
    for (int attempt = 1;; ++attempt) {
        try {
            return start(unused_port());
        } catch (const std::exception& e) {
            if (attempt >= 5 || !address_in_use(e.what())) throw;
        }
    }
}

// True while a socket of this machine listens on the TCP port (IPv4 or
// IPv6).
bool port_listening(int port);

// A TCP socket listening on 127.0.0.1 at a port the kernel picked; the
// caller closes it. Throws std::runtime_error.
struct loopback_listener_t {
    int fd = -1;
    int port = 0;
};
loopback_listener_t listen_on_loopback();
// A blocking TCP connection to 127.0.0.1:port; the caller closes it. Throws
// std::runtime_error.
int connect_to_loopback(int port);

// Open connections to a port on 127.0.0.1, held by the test until it closes
// them or the object goes.
class held_connections_t {
public:
    held_connections_t(int port, size_t count);
    ~held_connections_t();
    held_connections_t(const held_connections_t&) = delete;
    held_connections_t& operator=(const held_connections_t&) = delete;

    void close_all();
    // Sends the bytes on every connection; false when a send failed.
    bool send_to_each(const std::string& bytes);
    // How many the server has closed by now (without waiting).
    size_t closed_by_server();

private:
    std::vector<int> fds;
};

// The /proc/<pid>/fd links of a process's open files in the directory
// (unnamed and unlinked ones included), for looking at them through stat;
// pid 0 is this process.
std::vector<std::filesystem::path> descriptors_into(const std::filesystem::path& dir, int pid = 0);

// Source and build folders of the project.
std::filesystem::path source_dir();
std::filesystem::path binary_dir();

}  // namespace zyl::test
