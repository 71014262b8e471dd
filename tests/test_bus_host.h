#pragma once
// The common part of the bus hosts the tests use: the bus's view of one
// server running alone ("main", its own entry the only one in "servers") and
// the stop flag. Subclasses decide where targets and restarts go.

#include "event_bus/bus_host.h"
#include "event_bus/event_server.h"
#include "test_support.h"

#include <atomic>
#include <functional>
#include <memory>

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

// An event server for the host, running on a control port from
// unused_port(), which it stores in `control_port`. The bus cannot bind a
// port of the kernel's choosing and tell it, so a port taken before the bus
// binds it is replaced by another. `before_run` sees each new bus before it
// runs.
inline std::shared_ptr<application::event_server_t> start_bus(
    test_bus_host_t& host, int& control_port,
    const std::function<void(application::event_server_t&)>& before_run = {}) {
    return start_on_unused_port([&](int port) {
        auto bus = std::make_shared<application::event_server_t>(&host, port);
        if (before_run) before_run(*bus);
        bus->run();
        control_port = port;
        return bus;
    });
}

}  // namespace zyl::test
