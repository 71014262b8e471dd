#pragma once
// The common part of the bus hosts the tests use: the bus's view of one
// server running alone ("main", its own entry the only one in "servers") and
// the stop flag. Subclasses decide where targets and restarts go.

#include "event_bus/bus_host.h"

#include <atomic>

namespace zyl::test {

class test_bus_host_t : public application::bus_host_i {
public:
    explicit test_bus_host_t(int control_port = 0) : control_port(control_port) {
        bus.server_name = "main";
        bus.main_server = "main";
        bus.servers.push_back(server_info_t{"main", "127.0.0.1", 1});
    }

    const application::bus_config_t& bus_config() const override { return bus; }
    void request_stop() override { stop.store(true); }
    bool stop_requested() const override { return stop.load(); }

    application::bus_config_t bus;
    const int control_port;
    std::atomic<bool> stop{false};
};

}  // namespace zyl::test
