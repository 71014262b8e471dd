#pragma once
// The common part of the bus hosts the tests use: the configuration of one
// server running alone ("main", its own entry the only one in "servers") and
// the stop flag. Subclasses decide where targets and restarts go.

#include "event_bus/bus_host.h"

#include <atomic>

namespace zyl::test {

class test_bus_host_t : public application::bus_host_i {
public:
    explicit test_bus_host_t(int control_port = 0) {
        config.serverName = "main";
        config.mainServer = "main";
        config.innerControlPort = control_port;
        config.servers.push_back(server_info_t{"main", "127.0.0.1", 1});
    }

    const server_config_t& get_config() const override { return config; }
    void request_stop() override { stop.store(true); }
    bool stop_requested() const override { return stop.load(); }

    server_config_t config;
    std::atomic<bool> stop{false};
};

}  // namespace zyl::test
