#pragma once
// What the event bus needs of the server that owns it. The bus reaches the
// server core only through this interface, so it can run (and be tested)
// without the rest of the server.

#include "event_bus/process_address.h"
#include "event_bus/server_info.h"

#include <string>
#include <vector>

namespace application {

// What the bus knows of the configuration of the server that owns it.
struct bus_config_t {
    // "serverName" and "mainServer".
    std::string server_name;
    std::string main_server;
    // The configured "servers", in their order.
    std::vector<server_info_t> servers;
    // The name of every handler of every endpoint, in configuration order.
    std::vector<std::string> handlers;

    // The main server is its own "mainServer", or names none.
    bool is_main() const { return server_name == main_server || main_server.empty(); }
};

class bus_host_i {
public:
    virtual ~bus_host_i() = default;

    virtual const bus_config_t& bus_config() const = 0;

    // Asks the worker pools of one handler (every handler when empty) to
    // switch their pairs; returns at once.
    virtual void restart_processes(std::string handler, const std::string& cause) = 0;

    // Appends the workers a message must reach and counts it on each.
    virtual void collect_targets(std::vector<process_address_t>& targets, bool only_active, bool blocking, int pair,
                                 std::string handler_filter, std::string sender_handler, int sender_index) = 0;

    // Gives back the counts of collect_targets once the answer is out.
    virtual void release_targets(const std::vector<process_address_t>& targets, bool blocking) = 0;

    // Asks for the whole server to stop. Called on the bus thread, so it must
    // not block: another thread performs the stop.
    virtual void request_stop() = 0;

    // True once a stop was requested; start-up waits end early on it.
    virtual bool stop_requested() const = 0;
};

}  // namespace application
