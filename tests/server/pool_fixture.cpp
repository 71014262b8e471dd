/*
 * Test fixture that connects an event bus to a worker pool and lets tests reach the workers over
 * HTTP and /proc. pool_host_t is the bus's host. It logs each restart request and passes restart
 * and target calls to whichever pool is attached, and does nothing while none is. pool_env_t
 * starts the bus, builds the pool on it and attaches the pool to the host. On teardown it stops
 * the workers, detaches the pool and destroys it, then stops the bus. The free functions fetch a
 * response body by HTTP and count or probe processes and threads.
 */
#include "pool_fixture.h"

#include "support/socket.h"
#include "test_support.h"

#include <cctype>
#include <chrono>
#include <filesystem>
#include <stdexcept>

namespace zyl::test {

void pool_host_t::restart_processes(std::string handler, const std::string& cause) {
    {
        // Calls are recorded even when no pool is attached or the handler does not match, so
        // restarts() shows every request the bus made.
        std::lock_guard lock(mutex);
        restart_calls.emplace_back(handler, cause);
    }
    auto* target = pool.load();
    // An empty handler name restarts the attached pool whatever its handler; a non-empty one must
    // equal the pool's handler_name().
    if (target && (handler.empty() || handler == target->handler_name())) target->request_restart();
}

void pool_host_t::collect_targets(std::vector<application::process_address_t>& targets, bool only_active, bool blocking,
                                  int pair, std::string handler_filter, std::string sender_handler, int sender_index) {
    if (auto* target = pool.load())
        target->collect_targets(targets, only_active, blocking, pair, handler_filter, sender_handler, sender_index);
}

void pool_host_t::release_targets(const std::vector<application::process_address_t>& targets, bool blocking) {
    if (auto* target = pool.load()) target->release_targets(targets, blocking);
}

std::vector<std::pair<std::string, std::string>> pool_host_t::restarts() {
    std::lock_guard lock(mutex);
    // Returns a copy taken under the lock, so callers can read it while bus threads keep
    // appending.
    return restart_calls;
}

pool_env_t::pool_env_t(int max_memory, int max_memory_long_request) {
    bus = start_bus(host, control_port);
    pool = std::make_unique<application::subprocesses_t>(free_ports_t{}, max_memory, max_memory_long_request, handler,
                                                         "main", bus);
    // Attached only once the pool is fully built, so bus callbacks never see a partly constructed
    // pool.
    host.attach(pool.get());
}

pool_env_t::~pool_env_t() {
    pool->stop_all();
    // Detached before pool.reset() so that a bus callback arriving during teardown finds a null
    // pool instead of a destroyed one.
    host.attach(nullptr);
    pool.reset();
    bus->stop();
}

std::vector<std::string> pool_env_t::worker_args(const std::string& script, int index,
                                                 const std::vector<std::string>& app_args,
                                                 const std::string& data_port) const {
    std::vector<std::string> args{(source_dir() / "tests" / "apps" / script).string(),
                                  "--server-name",
                                  "main",
                                  "--main-server-name",
                                  "main",
                                  "--handler-name",
                                  handler,
                                  "--process-index",
                                  std::to_string(index),
                                  "--inner-control-port",
                                  std::to_string(control_port),
                                  "--port",
                                  data_port,
                                  "--host",
                                  "127.0.0.1",
                                  "--keep-alive-timeout",
                                  "10"};
    args.insert(args.end(), app_args.begin(), app_args.end());
    return args;
}

int pool_env_t::add_pair(const std::string& active_script, const std::string& reserve_script,
                         const std::vector<std::string>& active_app_args,
                         const std::vector<std::string>& reserve_app_args, int start_timeout, int stop_timeout,
                         bool short_requests) {
    // The pair's slot indices come from the pool's current size: with size 0 the active worker
    // gets index 0 and the reserve gets 1.
    const int first = static_cast<int>(pool->size());
    return pool->add_process_pair("node", worker_args(active_script, first, active_app_args),
                                  worker_args(reserve_script, first + 1, reserve_app_args), {}, {}, {}, "", "",
                                  start_timeout, stop_timeout, short_requests);
}

std::string http_get(int port, const std::string& path) {
    std::unique_ptr<zyl::net::socket_t> socket(zyl::net::make_socket("127.0.0.1", port));
    socket->set_timeout(1);
    socket->connect();
    const std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    size_t sent = 0;
    while (sent < request.size()) sent += socket->send(request.data() + sent, static_cast<int>(request.size() - sent));

    std::string data;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
        size_t end = data.find("\r\n\r\n");
        if (end != std::string::npos) {
            std::string head = data.substr(0, end);
            // The head is lowercased so that the header name matches in any case.
            for (auto& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            size_t at = head.find("content-length:");
            if (at == std::string::npos) throw std::runtime_error("response without Content-Length");
            // 15 is the length of "content-length:". For "Content-Length: 5", the substring is "
            // 5", and stoul skips the space and yields 5.
            size_t length = std::stoul(head.substr(at + 15));
            // The body is complete once the buffer holds the head, the four-byte blank line and
            // length bytes; any bytes beyond that are ignored.
            if (data.size() >= end + 4 + length) return data.substr(end + 4, length);
        }
        char chunk[65536];
        int n = 0;
        try {
            n = socket->recv(chunk, sizeof chunk);
        } catch (const std::exception&) {
            // A receive error ends the wait early, and the bytes read so far go into the exception
            // message.
            break;
        }
        data.append(chunk, n);
    }
    throw std::runtime_error("no whole response from port " + std::to_string(port) + ": " + data);
}

bool process_gone(int pid) { return !std::filesystem::exists("/proc/" + std::to_string(pid)); }

int thread_count() {
    int count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++count;
    return count;
}

}  // namespace zyl::test
