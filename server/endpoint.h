#pragma once
// One HTTP endpoint: the worker pools of its handlers, a listener per address
// family with its accept thread, and one detached thread per connection that
// routes each request to a worker and relays the response.

#include "event_bus/event_server.h"
#include "server/config.h"
#include "server/connection_limit.h"
#include "server/subprocesses.h"
#include "support/http_header.h"
#include "support/rate_limit.h"
#include "support/socket.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

namespace application {

class endpoint_t : public std::enable_shared_from_this<endpoint_t> {
public:
    // Creates the listening sockets (not yet bound). Throws the socket
    // layer's exceptions for a bad address. Without a limit of its own the
    // endpoint takes one from the process's descriptor limit.
    endpoint_t(const server_config_t& server, const free_ports_t& ports, int index, std::shared_ptr<event_server_t> bus,
               std::shared_ptr<connection_limit_t> limit = nullptr);
    ~endpoint_t();
    endpoint_t(const endpoint_t&) = delete;
    endpoint_t& operator=(const endpoint_t&) = delete;

    // Builds and starts every handler's pool (each worker ready), then
    // listens. Called once, on the main thread.
    void run();
    // Closes the listeners, joins the accept threads, stops every pool.
    void stop();
    // A start in progress gives up promptly; stop() follows.
    void cancel();

    void restart_handler(std::string name);
    void restart_all();
    void collect_targets(std::vector<process_address_t>& targets, bool only_active, bool blocking, int pair,
                         std::string handler_filter, std::string sender_handler, int sender_index);
    void release_targets(const std::vector<process_address_t>& targets, bool blocking);

    // The index of the handler that serves the request; throws
    // std::runtime_error when none qualifies.
    int select_handler(const http_header_t& request) const;

    // The pool of the handler with that index; fixed once run has started
    // the listeners.
    std::shared_ptr<subprocesses_t> pool_at(int handler_index) const {
        return pools.at(static_cast<std::size_t>(handler_index));
    }

    const endpoint_config_t& get_config() const { return config; }
    // The port the listeners took once run has bound them: the configured
    // one, or the kernel's pick when that is 0.
    int listening_port() const;
    bool is_stopping() const { return stopping.load(std::memory_order_acquire); }

private:
    void accept_loop(zyl::net::socket_t* listener);
    // Logs a failed accept, at most once a minute for want of descriptors.
    void log_accept_error(const std::exception& error, bool out_of_descriptors);
    std::shared_ptr<subprocesses_t> pool(const std::string& handler_name) const;

    const std::string server_name;
    const std::string main_server;
    const endpoint_config_t config;
    const free_ports_t free_ports;
    std::shared_ptr<event_server_t> bus;
    std::shared_ptr<connection_limit_t> limit;
    std::mutex mutex;
    std::thread accept4;
    std::thread accept6;
    std::atomic<bool> stopping{false};
    std::atomic<bool> cancelled{false};
    std::unique_ptr<zyl::net::socket_t> listener4;
    std::unique_ptr<zyl::net::socket_t> listener6;
    zyl::rate_limit_t descriptor_warnings{std::chrono::minutes(1)};
    // Filled by run while the bus may already look pools up.
    mutable std::shared_mutex handlers_mutex;
    std::map<std::string, std::shared_ptr<subprocesses_t>> handlers;
    // The pools by handler index, for the request path. Complete before the
    // first connection thread starts and never changed after.
    std::vector<std::shared_ptr<subprocesses_t>> pools;
};

}  // namespace application
