#pragma once
// One HTTP endpoint: the worker pools of its handlers, a listener per address
// family with its accept thread, and one detached thread per connection that
// routes each request to a worker and relays the response.

#include "event_bus/event_server.h"
#include "server/config.h"
#include "server/subprocesses.h"
#include "support/http_header.h"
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
    // layer's exceptions for a bad address.
    endpoint_t(const server_config_t& server, const free_ports_t& ports, int index,
               std::shared_ptr<event_server_t> bus);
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

    const endpoint_config_t& get_config() const { return config; }
    bool is_stopping() const { return stopping.load(std::memory_order_acquire); }

private:
    void accept_loop(zyl::net::socket_t* listener);
    void handle_connection(std::shared_ptr<zyl::net::socket_t> client);
    // Delivers the rest of a response once its worker has turned inactive:
    // reads it all into memory or a body file, lets the worker go, then sends
    // data (data_length bytes in hand) and the rest. remaining counts both.
    void relay_buffered_response(const char* data, int data_length, std::uint64_t remaining,
                                 const std::shared_ptr<zyl::net::socket_t>& client,
                                 const std::shared_ptr<zyl::net::socket_t>& worker,
                                 const std::shared_ptr<subprocesses_t>& pool, int& process_index,
                                 std::chrono::steady_clock::time_point start_response, const http_header_t& request,
                                 int max_response_timeout, char* buffer);
    std::shared_ptr<subprocesses_t> pool(const std::string& handler_name) const;

    const std::string server_name;
    const std::string main_server;
    const endpoint_config_t config;
    const free_ports_t free_ports;
    std::shared_ptr<event_server_t> bus;
    std::mutex mutex;
    std::thread accept4;
    std::thread accept6;
    std::atomic<bool> stopping{false};
    std::atomic<bool> cancelled{false};
    std::shared_ptr<zyl::net::socket_t> listener4;
    std::shared_ptr<zyl::net::socket_t> listener6;
    // Filled by run while the bus may already look pools up.
    mutable std::shared_mutex handlers_mutex;
    std::map<std::string, std::shared_ptr<subprocesses_t>> handlers;
    // The pools by handler index, for the request path. Complete before the
    // first connection thread starts and never changed after.
    std::vector<std::shared_ptr<subprocesses_t>> pools;
};

}  // namespace application
