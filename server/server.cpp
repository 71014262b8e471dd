/*
 * Builds and runs the server. The constructor derives the bus's view of the configuration and the
 * connection budget, makes the event server, then one endpoint per configured endpoint, each
 * sharing that event server and the limit. start and stop run under one mutex, so they never
 * interleave. request_stop takes no lock: it raises a flag and cancels the endpoints, which lets a
 * start blocked on workers give up and the main thread perform the stop. The bus's calls to
 * restart, collect and release fan out to every endpoint in order.
 */
#include "server/server.h"

#include "support/logger.h"

namespace application {

namespace {

// The bus sees the server name, the main server, the server list and every handler name of every
// endpoint, in endpoint order; a name used in two endpoints appears twice.
bus_config_t bus_view_of(const server_config_t& config) {
    bus_config_t view{config.serverName, config.mainServer, config.servers, {}};
    for (const auto& endpoint : config.endpoints)
        for (const auto& handler : endpoint.handlers) view.handlers.push_back(handler.name);
    return view;
}

// The sum of every endpoint's slots sizes the shared connection limit, e.g. endpoints with 4 and 2
// slots give 6.
std::size_t worker_slots(const server_config_t& config) {
    std::size_t slots = 0;
    for (const auto& endpoint : config.endpoints) slots += static_cast<std::size_t>(endpoint.slots());
    return slots;
}

}  // namespace

server_t::server_t(const server_config_t& config, const free_ports_t& free_ports)
    : config(config),
      bus_view(bus_view_of(config)),
      free_ports(free_ports),
      connection_limit(connection_limit_t::from_process_limit(worker_slots(config))) {
    g_log << "Client connections served at once: up to " << connection_limit->capacity();
    event_server = std::make_shared<event_server_t>(this, config.innerControlPort);
    for (size_t i = 0; i < config.endpoints.size(); ++i)
        endpoints.push_back(
            std::make_shared<endpoint_t>(config, free_ports, static_cast<int>(i), event_server, connection_limit));
}

server_t::~server_t() {
    try {
        stop();
    } catch (...) {
    }
}

void server_t::start() {
    std::lock_guard lock(mutex);
    // Checked again between endpoints, because request_stop does not take the mutex: a stop asked
    // for during a slow endpoint run skips the remaining endpoints and the ready announcement.
    if (stopping || stop_request) return;
    event_server->run();
    for (auto& endpoint : endpoints) {
        if (stopping || stop_request) return;
        endpoint->run();
    }
    if (stopping || stop_request) return;
    event_server->announce_ready();
}

void server_t::stop() {
    std::lock_guard lock(mutex);
    // stopping is set under the mutex, so later callers return at once; stopped is set only after
    // the event server, stopped last, is down, and that is what the main thread polls for.
    if (stopping) return;
    stopping = true;
    g_log << "Stop server ";
    g_log << "--------------------------------------------";
    for (auto& endpoint : endpoints) endpoint->stop();
    event_server->stop();
    stopped = true;
}

void server_t::request_stop() {
    stop_request = true;
    // A start in progress waits for workers; let it give up now.
    for (auto& endpoint : endpoints) endpoint->cancel();
}

// An empty handler name restarts every pool of every endpoint; otherwise each endpoint is asked to
// restart only that handler.
void server_t::restart_processes(std::string handler, const std::string& cause) {
    if (handler.empty())
        g_log << "Restarting processes at the request of the handler (" << cause << ")";
    else
        g_log << "Restarting processes at the request of the handler for handler " << handler << " (" << cause << ")";
    for (auto& endpoint : endpoints) {
        if (handler.empty())
            endpoint->restart_all();
        else
            endpoint->restart_handler(handler);
    }
}

void server_t::collect_targets(std::vector<process_address_t>& targets, bool only_active, bool blocking, int pair,
                               std::string handler_filter, std::string sender_handler, int sender_index) {
    for (auto& endpoint : endpoints)
        endpoint->collect_targets(targets, only_active, blocking, pair, handler_filter, sender_handler, sender_index);
}

void server_t::release_targets(const std::vector<process_address_t>& targets, bool blocking) {
    for (auto& endpoint : endpoints) endpoint->release_targets(targets, blocking);
}

}  // namespace application
