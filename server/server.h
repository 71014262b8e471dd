#pragma once
// The one server object of the process: it owns the event bus and the HTTP
// endpoints, starts them in order, stops them once, and is the bus's way back
// into the server core.

#include "event_bus/bus_host.h"
#include "event_bus/event_server.h"
#include "server/config.h"
#include "server/endpoint.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

namespace application {

// Who may outlive whom: connection threads are detached and hold their
// endpoint, and through it the worker pools and the bus, by shared pointer,
// so those can outlive this object. The bus reaches back into the server
// through a plain pointer, so stop(), which the destructor runs too, stops
// the bus last of all: once stopped it never calls its host again, and what
// outlives the server finds a stopped bus.
class server_t : public bus_host_i {
public:
    server_t(const server_config_t& config, const free_ports_t& free_ports);
    ~server_t() override;
    server_t(const server_t&) = delete;
    server_t& operator=(const server_t&) = delete;

    // Bus, then every endpoint (workers ready, listening), then the
    // announcement. Called once, on the main thread.
    void start();
    // Stops everything once; later calls return at once.
    void stop();
    bool is_stopping() const { return stopping.load(std::memory_order_acquire); }
    bool is_stopped() const { return stopped.load(std::memory_order_acquire); }
    event_server_t* get_event_server() { return event_server.get(); }

    const server_config_t& get_config() const { return config; }

    // What the bus asks of the server.
    const bus_config_t& bus_config() const override { return bus_view; }
    void restart_processes(std::string handler, const std::string& cause) override;
    void collect_targets(std::vector<process_address_t>& targets, bool only_active, bool blocking, int pair,
                         std::string handler_filter, std::string sender_handler, int sender_index) override;
    void release_targets(const std::vector<process_address_t>& targets, bool blocking) override;
    // The bus thread must never wait on the server's mutex: it only raises a
    // flag, and the main thread's poll performs the stop.
    void request_stop() override;
    bool stop_requested() const override { return stop_request.load(std::memory_order_acquire); }

private:
    std::mutex mutex;
    std::atomic<bool> stopping{false};
    std::atomic<bool> stopped{false};
    std::atomic<bool> stop_request{false};
    const server_config_t config;
    const bus_config_t bus_view;
    const free_ports_t free_ports;
    // The client connections all endpoints serve at once.
    std::shared_ptr<connection_limit_t> connection_limit;
    // Made first: every endpoint's pools talk to their workers through it.
    std::shared_ptr<event_server_t> event_server;
    std::vector<std::shared_ptr<endpoint_t>> endpoints;
};

}  // namespace application
