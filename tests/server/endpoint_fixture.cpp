/*
 * Test fixtures that run one endpoint, or a whole server object, with real worker pools.
 * endpoint_env_t builds a one-endpoint server_config_t, optionally starts a bus on a drawn control
 * port, then makes and runs the endpoint. The bus calls back through endpoint_host_t, which
 * forwards each call to whichever endpoint is attached by atomic pointer. start_server instead
 * draws every port itself and can lower the descriptor limit while the server object is built. The
 * remaining helpers build handler and endpoint configurations, make request bodies and list body
 * files.
 */
#include "endpoint_fixture.h"

#include "test_support.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace zyl::test {

void endpoint_host_t::restart_processes(std::string handler, const std::string&) {
    // Null before start() attaches the endpoint and after the destructor detaches it, so bus
    // callbacks in those windows do nothing.
    auto* target = endpoint.load();
    if (!target) return;
    // An empty handler name restarts every handler; the cause argument is not passed on.
    if (handler.empty())
        target->restart_all();
    else
        target->restart_handler(handler);
}

void endpoint_host_t::collect_targets(std::vector<application::process_address_t>& targets, bool only_active,
                                      bool blocking, int pair, std::string handler_filter, std::string sender_handler,
                                      int sender_index) {
    // With nothing attached, `targets` is left as the caller passed it.
    if (auto* target = endpoint.load())
        target->collect_targets(targets, only_active, blocking, pair, handler_filter, sender_handler, sender_index);
}

void endpoint_host_t::release_targets(const std::vector<application::process_address_t>& targets, bool blocking) {
    if (auto* target = endpoint.load()) target->release_targets(targets, blocking);
}

namespace {

// The bus's control port and the handlers' keep-alive, as the configuration
// reader would set them.
void settle_handlers(server_config_t& config, int control_port) {
    // Each handler gets the bus's control port and its endpoint's keep-alive.
    config.innerControlPort = control_port;
    for (auto& endpoint : config.endpoints) {
        for (auto& h : endpoint.handlers) {
            h.innerControlPort = control_port;
            h.keepAliveTimeout = endpoint.keepAliveTimeout;
        }
    }
}

// The server object, made while the soft descriptor limit is the one given.
std::unique_ptr<application::server_t> make_server(const server_config_t& config,
                                                   std::optional<std::uint64_t> descriptor_limit) {
    if (!descriptor_limit) return std::make_unique<application::server_t>(config, free_ports_t{});
    rlimit saved{};
    if (::getrlimit(RLIMIT_NOFILE, &saved) != 0) throw std::runtime_error("getrlimit failed");
    rlimit lowered = saved;
    // Only the soft limit changes; the hard limit stays, and setrlimit fails if the new soft value
    // exceeds it.
    lowered.rlim_cur = static_cast<rlim_t>(*descriptor_limit);
    if (::setrlimit(RLIMIT_NOFILE, &lowered) != 0) throw std::runtime_error("setrlimit failed");
    std::unique_ptr<application::server_t> server;
    try {
        server = std::make_unique<application::server_t>(config, free_ports_t{});
    } catch (...) {
        ::setrlimit(RLIMIT_NOFILE, &saved);
        throw;
    }
    // Restored here, before the caller starts the server.
    if (::setrlimit(RLIMIT_NOFILE, &saved) != 0) throw std::runtime_error("setrlimit failed");
    return server;
}

}  // namespace

handler_config_t test_handler(const std::string& name, const std::string& script, const std::string& host_value,
                              const std::string& path, int processes) {
    handler_config_t h;
    h.name = name;
    h.host = host_value;
    h.path = path;
    h.processes = processes;
    h.script = (source_dir() / "tests" / "apps" / script).string();
    h.maxMemory = 0;
    h.maxMemoryLongRequest = 0;
    h.startTimeout = 20;
    h.stopTimeout = 3;
    // One data port (0) and one node-options entry per slot, so both vectors match slots().
    h.dataPorts.assign(static_cast<size_t>(h.slots()), 0);
    h.nodeOptions.resize(static_cast<size_t>(h.slots()));
    return h;
}

endpoint_config_t test_endpoint() {
    endpoint_config_t e;
    e.bind4 = "127.0.0.1";
    e.bind6 = "none";
    e.port = 0;
    e.clientSocketTimeout = 1;
    e.keepAliveTimeout = 2;
    e.maxRequestTimeout = 10;
    e.serverSocketTimeout = 1;
    e.maxResponseTimeout = 10;
    return e;
}

endpoint_env_t::endpoint_env_t() {
    auto& c = config;
    // Server name and main server are both the bus's server name.
    c.serverName = c.mainServer = host.bus.server_name;
    c.servers = host.bus.servers;
    c.endpoints.push_back(test_endpoint());
}

endpoint_env_t::~endpoint_env_t() {
    // Teardown order: stop the pools, detach the host so late bus calls are ignored, drop the
    // endpoint, then stop the bus.
    stop();
    host.attach(nullptr);
    endpoint.reset();
    if (bus) bus->stop();
}

handler_config_t& endpoint_env_t::add_handler(const std::string& name, const std::string& script,
                                              const std::string& host_value, const std::string& path, int processes) {
    return endpoint_config().handlers.emplace_back(test_handler(name, script, host_value, path, processes));
}

void endpoint_env_t::start(bool with_bus) {
    // Settled now with control_port still 0 when there is no bus; start_bus settles again once the
    // port is known.
    settle_handlers(config, control_port);
    if (with_bus) start_bus();
    // `bus` stays null when with_bus is false.
    endpoint = std::make_shared<application::endpoint_t>(config, free_ports_t{}, 0, bus);
    // Attached before run(), so callbacks arriving while workers start reach this endpoint.
    host.attach(endpoint.get());
    endpoint->run();
    if (bus) bus->announce_ready();
}

void endpoint_env_t::start_bus() {
    bus = zyl::test::start_bus(host, control_port);
    settle_handlers(config, control_port);
}

void endpoint_env_t::stop() {
    if (endpoint) endpoint->stop();
}

std::unique_ptr<application::server_t> start_server(server_config_t config,
                                                    std::optional<std::uint64_t> descriptor_limit) {
    // The lambda changes the captured config, so each retry settles handlers on the new control
    // port and draws fresh endpoint ports.
    return start_on_unused_port([&](int control_port) {
        settle_handlers(config, control_port);
        for (auto& endpoint : config.endpoints) endpoint.port = unused_port();
        auto server = make_server(config, descriptor_limit);
        server->start();
        return server;
    });
}

std::string sized_body(size_t n) {
    std::string body;
    body.reserve(n);
    // Pieces of at most 65536 bytes, each one letter further on: n=70000 gives 65536 'a' then 4464
    // 'b'.
    for (size_t piece = 0; body.size() < n; ++piece)
        body.append(std::min<size_t>(n - body.size(), 65536), static_cast<char>('a' + piece % 26));
    return body;
}

std::vector<std::string> body_files(const std::filesystem::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        auto name = entry.path().filename().string();
        // rfind at position 0 works as a prefix test.
        if (name.rfind("zyl-framework-transfer-data-", 0) == 0) names.push_back(name);
    }
    return names;
}

}  // namespace zyl::test
