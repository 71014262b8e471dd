#pragma once
// An endpoint with real worker pools on a running event bus, and a blocking
// HTTP client connection for talking to it.

#include "test_bus_host.h"
#include "event_bus/event_server.h"
#include "server/endpoint.h"
#include "server/server.h"
#include "http_client.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zyl::test {

// The bus's way back into the server: everything goes to the attached
// endpoint.
class endpoint_host_t : public test_bus_host_t {
public:
    using test_bus_host_t::test_bus_host_t;
    void restart_processes(std::string handler, const std::string& cause) override;
    void collect_targets(std::vector<application::process_address_t>& targets, bool only_active, bool blocking,
                         int pair, std::string handler_filter, std::string sender_handler, int sender_index) override;
    void release_targets(const std::vector<application::process_address_t>& targets, bool blocking) override;
    void attach(application::endpoint_t* target) { endpoint.store(target); }

private:
    std::atomic<application::endpoint_t*> endpoint{nullptr};
};

// A handler running tests/apps/<script>, one pair per process. Its control
// port is set when the bus starts.
handler_config_t test_handler(const std::string& name, const std::string& script, const std::string& host = "",
                              const std::string& path = "", int processes = 1);

// An endpoint on 127.0.0.1 with short time-outs. Port 0: the endpoint binds
// a port the kernel picks and reports it.
endpoint_config_t test_endpoint();

// One endpoint with short time-outs. Add handlers and adjust
// `endpoint_config()` before start().
class endpoint_env_t {
public:
    endpoint_env_t();
    ~endpoint_env_t();
    endpoint_env_t(const endpoint_env_t&) = delete;
    endpoint_env_t& operator=(const endpoint_env_t&) = delete;

    handler_config_t& add_handler(const std::string& name, const std::string& script, const std::string& host = "",
                                  const std::string& path = "", int processes = 1);
    endpoint_config_t& endpoint_config() { return config.endpoints.front(); }
    // Starts the bus (unless with_bus is false: no handler may need it) and
    // runs the endpoint.
    void start(bool with_bus = true);
    // Stops the endpoint (and its pools).
    void stop();

    // The endpoint's port, once started.
    int port() const { return endpoint->listening_port(); }

    // The bus's control port, chosen by start().
    int control_port = 0;
    // The endpoint's part of a server's configuration: one endpoint.
    server_config_t config;
    endpoint_host_t host;
    std::shared_ptr<application::event_server_t> bus;
    std::shared_ptr<application::endpoint_t> endpoint;

private:
    void start_bus();
};

// The server object itself with the endpoints of `config`, each on a port of
// its own, and its bus; started, every worker ready. The bus cannot bind a
// port the kernel picks for it, and the server object does not report its
// endpoints' ports, so the ports are drawn here, and a start that finds one
// taken meanwhile is tried again on others. A `descriptor_limit` is the soft
// limit on open descriptors while the server object is made, which sizes its
// connection limit; the process's own limit is back before anything starts.
std::unique_ptr<application::server_t> start_server(server_config_t config,
                                                    std::optional<std::uint64_t> descriptor_limit = {});

// The body relay.js answers for ?size=n.
std::string sized_body(size_t n);

// Names of body files in a directory.
std::vector<std::string> body_files(const std::filesystem::path& dir);

}  // namespace zyl::test
