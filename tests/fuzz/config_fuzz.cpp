// Configuration text as the server reads it at start-up: comment stripping,
// the JSON reader, the free-port ranges of the global settings and the server
// configuration with its endpoints and handlers. Malformed text and broken
// rules must end in the documented exceptions; a configuration that loads
// must keep every rule the reader enforces.
//
// Input: the whole file text.
//
// The reader draws a control port through machine-wide objects when
// "innerControlPort" is missing or 0. The target sets that key itself in such
// a case, so a run never touches those objects nor opens a socket; the names
// it passes could not name them anyway (a POSIX name holds no inner slash),
// and a draw that got that far anyway is reported as a finding.

#include "fuzz_input.h"
#include "server/config.h"
#include "server/settings_files.h"
#include "support/free_ports.h"

#include <boost/property_tree/ptree.hpp>

#include <cstdint>
#include <cstring>
#include <set>
#include <stdexcept>
#include <string>

namespace {

using boost::property_tree::ptree;

const zyl::free_port_names_t& unusable_names() {
    static const zyl::free_port_names_t names{"zyl-fuzz/no-mutex", "zyl-fuzz/no-memory"};
    return names;
}

void check_ranges(const free_ports_t& ports) {
    ZYL_FUZZ_CHECK(!ports.ranges.empty());
    for (const auto& [first, last] : ports.ranges) ZYL_FUZZ_CHECK(first >= 1 && first <= last);
    auto in_ranges = [&](std::uint16_t port) {
        for (const auto& [first, last] : ports.ranges)
            if (port >= first && port <= last) return true;
        return false;
    };
    for (std::uint16_t last : {std::uint16_t(0), ports.ranges.front().first, ports.ranges.back().second,
                               std::uint16_t(65535)})
        ZYL_FUZZ_CHECK(in_ranges(next_port(ports.ranges, last)));
}

// A missing or zero "innerControlPort" becomes a fixed port; a value the
// reader refuses stays, as the reader stops at it before any draw.
void keep_away_from_port_drawing(ptree& root) {
    try {
        const int port = get_config_int(root, "innerControlPort",
                                        {.optional = true, .minimum = 0, .maximum = 65535, .default_value = 0});
        if (port != 0) return;
    } catch (const std::runtime_error&) {
        return;
    }
    root.erase("innerControlPort");
    root.push_back(ptree::value_type("innerControlPort", ptree("20001")));
}

template <typename Record>
void check_limits(const Record& record) {
    ZYL_FUZZ_CHECK(record.listenQueue >= 1);
    ZYL_FUZZ_CHECK(record.clientSocketTimeout >= 0 && record.maxRequestTimeout >= 0);
    ZYL_FUZZ_CHECK(record.serverSocketTimeout >= 0 && record.maxResponseTimeout >= 0);
    ZYL_FUZZ_CHECK(record.startTimeout >= 0 && record.stopTimeout >= 0 && record.keepAliveTimeout >= 0);
}

void check_loaded(const server_config_t& config) {
    ZYL_FUZZ_CHECK(config.innerControlPort >= 1 && config.innerControlPort <= 65535);
    ZYL_FUZZ_CHECK(!config.serverName.empty() && config.serverName.size() <= 32);
    ZYL_FUZZ_CHECK(!config.mainServer.empty() && config.mainServer.size() <= 32);
    ZYL_FUZZ_CHECK(config.logLevel >= log_level_t::error && config.logLevel <= log_level_t::trace &&
                   config.logLifeTime >= 0);
    ZYL_FUZZ_CHECK(config.transmissionBufferSize >= 0);
    check_limits(config);
    for (const auto& server : config.servers) {
        ZYL_FUZZ_CHECK(!server.name.empty() && server.name.size() <= 32);
        ZYL_FUZZ_CHECK(server.port >= 1 && server.port <= 65535);
    }

    ZYL_FUZZ_CHECK(!config.endpoints.empty());
    std::set<std::string> names;
    for (const auto& endpoint : config.endpoints) {
        check_limits(endpoint);
        ZYL_FUZZ_CHECK(endpoint.transmissionBufferSize >= 0);
        ZYL_FUZZ_CHECK(endpoint.port >= 1 && endpoint.port <= 65535);
        ZYL_FUZZ_CHECK(endpoint.innerControlPort == config.innerControlPort);
        ZYL_FUZZ_CHECK(!endpoint.handlers.empty());
        for (const auto& handler : endpoint.handlers) {
            check_limits(handler);
            ZYL_FUZZ_CHECK(handler.innerControlPort == config.innerControlPort);
            ZYL_FUZZ_CHECK(!handler.name.empty() && handler.name.size() <= 16);
            ZYL_FUZZ_CHECK(names.insert(handler.name).second);
            ZYL_FUZZ_CHECK(!handler.script.empty());
            ZYL_FUZZ_CHECK(handler.processes >= 1 && handler.processes <= 256);
            ZYL_FUZZ_CHECK(handler.processesLongRequests >= 0 && handler.processesLongRequests <= 256);
            // Every worker slot has its data port (0 = drawn at start) and
            // its list of node options.
            ZYL_FUZZ_CHECK(handler.dataPorts.size() >= static_cast<std::size_t>(handler.slots()));
            for (int port : handler.dataPorts) ZYL_FUZZ_CHECK(port >= 0 && port <= 65535);
            ZYL_FUZZ_CHECK(handler.nodeOptions.size() >= static_cast<std::size_t>(handler.slots()));
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);

    // Comments go and quotes change, one byte for one: nothing is added.
    const std::string prepared = prepare_json_text(text);
    ZYL_FUZZ_CHECK(prepared.size() <= std::strlen(text.c_str()));

    ptree root;
    try {
        root = parse_json_text(text);
    } catch (const boost::property_tree::ptree_error&) {
        return 0;
    }

    free_ports_t ports;
    ports.load(root);
    check_ranges(ports);

    keep_away_from_port_drawing(root);
    server_config_t config;
    try {
        config.load(root, ports, unusable_names());
    } catch (const std::runtime_error& e) {
        ZYL_FUZZ_CHECK(std::strncmp(e.what(), "Failed to get free port", 23) != 0);
        return 0;
    }
    check_loaded(config);
    return 0;
}
