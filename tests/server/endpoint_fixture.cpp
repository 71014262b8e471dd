#include "endpoint_fixture.h"

#include "test_support.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace zyl::test {

void endpoint_host_t::restart_processes(std::string handler, const std::string&) {
    auto* target = endpoint.load();
    if (!target) return;
    if (handler.empty())
        target->restart_all();
    else
        target->restart_handler(handler);
}

void endpoint_host_t::collect_targets(std::vector<application::process_address_t>& targets, bool only_active,
                                      bool blocking, int pair, std::string handler_filter, std::string sender_handler,
                                      int sender_index) {
    if (auto* target = endpoint.load())
        target->collect_targets(targets, only_active, blocking, pair, handler_filter, sender_handler, sender_index);
}

void endpoint_host_t::release_targets(const std::vector<application::process_address_t>& targets, bool blocking) {
    if (auto* target = endpoint.load()) target->release_targets(targets, blocking);
}

endpoint_env_t::endpoint_env_t() : control_port(unused_port()), host(control_port) {
    auto& c = config;
    c.serverName = c.mainServer = host.bus.server_name;
    c.servers = host.bus.servers;
    c.innerControlPort = control_port;
    endpoint_config_t e;
    e.bind4 = "127.0.0.1";
    e.bind6 = "none";
    e.port = unused_port();
    e.clientSocketTimeout = 1;
    e.keepAliveTimeout = 2;
    e.maxRequestTimeout = 10;
    e.serverSocketTimeout = 1;
    e.maxResponseTimeout = 10;
    c.endpoints.push_back(e);
}

endpoint_env_t::~endpoint_env_t() {
    stop();
    host.attach(nullptr);
    endpoint.reset();
    if (bus) bus->stop();
}

handler_config_t& endpoint_env_t::add_handler(const std::string& name, const std::string& script,
                                              const std::string& host_value, const std::string& path, int processes) {
    handler_config_t h;
    h.name = name;
    h.host = host_value;
    h.path = path;
    h.processes = processes;
    h.script = (source_dir() / "tests" / "apps" / script).string();
    h.innerControlPort = control_port;
    h.maxMemory = 0;
    h.maxMemoryLongRequest = 0;
    h.startTimeout = 20;
    h.stopTimeout = 3;
    h.dataPorts.assign(static_cast<size_t>(h.slots()), 0);
    h.nodeOptions.resize(static_cast<size_t>(h.slots()));
    return endpoint_config().handlers.emplace_back(h);
}

void endpoint_env_t::start(bool with_bus) {
    for (auto& h : endpoint_config().handlers) h.keepAliveTimeout = endpoint_config().keepAliveTimeout;
    if (with_bus) {
        bus = std::make_shared<application::event_server_t>(&host, control_port);
        bus->run();
    }
    endpoint = std::make_shared<application::endpoint_t>(config, free_ports_t{}, 0, bus);
    host.attach(endpoint.get());
    endpoint->run();
    if (bus) bus->announce_ready();
}

void endpoint_env_t::stop() {
    if (endpoint) endpoint->stop();
}

std::string sized_body(size_t n) {
    std::string body;
    body.reserve(n);
    for (size_t piece = 0; body.size() < n; ++piece)
        body.append(std::min<size_t>(n - body.size(), 65536), static_cast<char>('a' + piece % 26));
    return body;
}

std::vector<std::string> body_files(const std::filesystem::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        auto name = entry.path().filename().string();
        if (name.rfind("zyl-framework-transfer-data-", 0) == 0) names.push_back(name);
    }
    return names;
}

}  // namespace zyl::test
