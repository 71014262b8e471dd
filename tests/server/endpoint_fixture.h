#pragma once
// An endpoint with real worker pools on a running event bus, and a blocking
// HTTP client connection for talking to it.

#include "event_bus/bus_host.h"
#include "event_bus/event_server.h"
#include "server/endpoint.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zyl::test {

// The bus's way back into the server: everything goes to the attached
// endpoint.
class endpoint_host_t : public application::bus_host_i {
public:
    const server_config_t& get_config() const override { return config; }
    void restart_processes(std::string handler, const std::string& cause) override;
    void collect_targets(std::vector<application::process_address_t>& targets, bool only_active, bool blocking,
                         int pair, std::string handler_filter, std::string sender_handler,
                         int sender_index) override;
    void release_targets(const std::vector<application::process_address_t>& targets, bool blocking) override;
    void request_stop() override { stop.store(true); }
    bool stop_requested() const override { return stop.load(); }

    void attach(application::endpoint_t* target) { endpoint.store(target); }

    server_config_t config;

private:
    std::atomic<application::endpoint_t*> endpoint{nullptr};
    std::atomic<bool> stop{false};
};

// One endpoint on 127.0.0.1 (kernel-picked port) with short time-outs.
// Add handlers and adjust `endpoint_config()` before start().
class endpoint_env_t {
public:
    endpoint_env_t();
    ~endpoint_env_t();
    endpoint_env_t(const endpoint_env_t&) = delete;
    endpoint_env_t& operator=(const endpoint_env_t&) = delete;

    // A handler running tests/apps/<script>, one pair per process.
    handler_config_t& add_handler(const std::string& name, const std::string& script, const std::string& host = "",
                                  const std::string& path = "", int processes = 1);
    endpoint_config_t& endpoint_config() { return host.config.endpoints.front(); }
    // Starts the bus (unless with_bus is false: no handler may need it) and
    // runs the endpoint.
    void start(bool with_bus = true);
    // Stops the endpoint (and its pools).
    void stop();

    int port() const { return host.config.endpoints.front().port; }

    const int control_port;
    endpoint_host_t host;
    std::shared_ptr<application::event_server_t> bus;
    std::shared_ptr<application::endpoint_t> endpoint;
};

struct relay_response_t {
    std::string header;
    std::string body;
    int status = 0;
    std::string raw() const { return header + body; }
};

// A client connection to 127.0.0.1:port.
class http_connection_t {
public:
    // receive_buffer above 0 pins the socket's receive buffer, so a client
    // that stops reading stalls the sender soon.
    explicit http_connection_t(int port, int receive_buffer = 0);
    ~http_connection_t();
    http_connection_t(const http_connection_t&) = delete;
    http_connection_t& operator=(const http_connection_t&) = delete;

    void send(const std::string& bytes);
    // One response framed by its Content-Length (header only when
    // header_only); nothing when the connection closes or the time-out
    // passes first.
    std::optional<relay_response_t> read_response(bool header_only = false,
                                            std::chrono::milliseconds timeout = std::chrono::seconds(15));
    // Everything that arrives until the server closes (or resets) the
    // connection; nothing when it is still open after the time-out.
    std::optional<std::string> read_to_close(std::chrono::milliseconds timeout = std::chrono::seconds(15));
    // Reads at most n bytes into the pending bytes; false once closed.
    bool read_some(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(15));
    // Bytes received and not yet taken by a read.
    const std::string& pending() const { return buffer; }

private:
    // Reads once (at most until the deadline); false once closed or timed out.
    bool fill(std::chrono::steady_clock::time_point deadline, size_t most = 65536);

    int fd = -1;
    std::string buffer;
    bool closed = false;
};

// A GET (or other method) with Host "localhost" and keep-alive.
std::string make_request(const std::string& target, const std::string& method = "GET", const std::string& body = "",
                    const std::string& extra_headers = "");

// The body relay.js answers for ?size=n.
std::string sized_body(size_t n);

// Names of body files in a directory.
std::vector<std::string> body_files(const std::filesystem::path& dir);

}  // namespace zyl::test
