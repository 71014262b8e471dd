/*
 * Builds and drives a cluster of real server processes for tests. The constructor gives each
 * member its ports and address. start writes that member's JSON configuration into the temporary
 * directory and launches the server binary, through the launcher command when one is set. The wait
 * and ask helpers poll over HTTP until a server listens and routes bus requests. Every
 * configuration lists all members, so reach_at only takes effect for servers started after it.
 * kill signals and waits, and a later start replaces the map entry for that name.
 */
#include "cluster_fixture.h"

#include <boost/property_tree/json_parser.hpp>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <utility>

namespace zyl::test {

namespace {

std::filesystem::path binary() { return binary_dir() / "zylserver"; }

}  // namespace

cluster_t::cluster_t(const std::vector<std::string>& names, const std::map<std::string, std::string>& addresses) {
    for (const auto& name : names) {
        // Each member draws three ports from unused_port, in the order cluster, control, HTTP,
        // which matches the field order of cluster_member_t.
        cluster_member_t m{name, unused_port(), unused_port(), unused_port()};
        if (auto it = addresses.find(name); it != addresses.end()) m.address = it->second;
        members.push_back(m);
    }
}

cluster_t::~cluster_t() {
    // Secondaries first, so none of them spends its end reconnecting.
    for (auto& [name, process] : processes)
        if (name != "main") process.reset();
    // Clearing removes the secondaries' now-empty entries and destroys the ones still held, main
    // among them.
    processes.clear();
}

const cluster_member_t& cluster_t::member(const std::string& name) const {
    for (const auto& m : members)
        if (m.name == name) return m;
    throw std::runtime_error("no cluster member " + name);
}

cluster_member_t& cluster_t::member_entry(const std::string& name) {
    // Reuses the const lookup, so an unknown name throws the same runtime_error; the cast only
    // drops the const that std::as_const added.
    return const_cast<cluster_member_t&>(std::as_const(*this).member(name));
}

void cluster_t::reach_at(const std::string& name, int port) { member_entry(name).reached_at = port; }

std::string cluster_t::config_text(const cluster_member_t& self) const {
    std::string servers;
    for (const auto& m : members) {
        if (!servers.empty()) servers += ", ";
        // Other servers see reached_at when it is set, while a server's own entry keeps its real
        // cluster port: after reach_at("s1", 9000), main's configuration lists s1 at 9000, but
        // s1's own lists its cluster_port.
        const int port = m.name != self.name && m.reached_at ? m.reached_at : m.cluster_port;
        servers += "{ 'name': '" + m.name + "', 'address': '" + m.address + "', 'port': " + std::to_string(port) + " }";
    }
    const std::string script = "tests/apps/cluster.js";
    return "{ 'serverName': '" + self.name +
           "', 'mainServer': 'main', 'logLevel': 'trc',\n"
           "  'servers': [ " +
           servers +
           " ],\n"
           "  'innerControlPort': " +
           std::to_string(self.control_port) +
           ", 'startTimeout': 20, 'stopTimeout': 2,\n"
           "  'endpoints': [ { 'bind4': '127.0.0.1', 'port': " +
           std::to_string(self.http_port) +
           ", 'handlers': [\n"
           "    { 'name': 'app', 'processes': 1, 'script': '" +
           script +
           "' },\n"
           "    { 'name': 'svc', 'path': '/svc/*', 'processes': 1, 'script': '" +
           script + "' } ] } ] }\n";
}

void cluster_t::start(const std::string& name) {
    const auto& self = member(name);
    const auto file = dir / ("config-" + name + ".json");
    // The temporary stream is flushed and closed at the end of this statement, before the process
    // that reads the file is launched.
    std::ofstream(file) << config_text(self);
    if (launcher.empty()) {
        processes[name] = std::make_unique<server_process_t>(binary(), std::vector<std::string>{file.string()},
                                                             source_dir(), dir.path());
        return;
    }
    // The launcher's first word becomes the program and its remaining words precede the binary and
    // the config path: {"/usr/bin/prlimit", "--nofile=400:400", "--"} runs prlimit
    // --nofile=400:400 -- zylserver config-main.json.
    std::vector<std::string> args(launcher.begin() + 1, launcher.end());
    args.push_back(binary().string());
    args.push_back(file.string());
    processes[name] = std::make_unique<server_process_t>(launcher.front(), args, source_dir(), dir.path());
}

// "Listening started" is logged before the bind: serving means the port
// listens.
bool cluster_t::wait_serving(const std::string& name, std::chrono::milliseconds timeout) {
    auto& p = process(name);
    const int port = member(name).http_port;
    auto listening = [&] { return p.output().find("Listening started") != std::string::npos && port_listening(port); };
    // Polling also stops when the process exits, and the trailing check turns that exit into
    // false; true only when the port listens and the process still runs.
    return wait_until([&] { return listening() || p.wait(std::chrono::milliseconds(0)); }, timeout) &&
           !p.wait(std::chrono::milliseconds(0));
}

void cluster_t::kill(const std::string& name, int signo) {
    auto& p = process(name);
    p.signal(signo);
    // Blocks up to 30 s for the exit; whether it happened is not returned.
    p.wait(std::chrono::seconds(30));
}

int cluster_t::count(const std::string& name, const std::string& needle) {
    return static_cast<int>(count_in(output(name), needle));
}

ask_result_t cluster_t::ask(const std::string& from, const std::string& query, std::chrono::milliseconds timeout) {
    ask_result_t result;
    try {
        http_connection_t client(member(from).http_port);
        client.send("GET /ask?" + query + " HTTP/1.1\r\nHost: localhost\r\n\r\n");
        auto response = client.read_response(false, timeout);
        // With no response in time, the status stays 0 and the error stays empty.
        if (!response) return result;
        result.status = response->status;
        result.raw = response->body;
        std::istringstream in(response->body);
        boost::property_tree::read_json(in, result.body);
        result.error = result.body.get<std::string>("error", "");
    } catch (const std::exception& e) {
        // A failed connection, send or JSON parse lands here; status and raw keep whatever was
        // already set, so a non-JSON body still shows its status and raw text.
        result.error = std::string("(test) ") + e.what();
    }
    return result;
}

std::string cluster_t::start_linked(const std::vector<std::string>& names) {
    start("main");
    // main must serve before any secondary starts.
    if (!wait_serving("main")) return "main does not serve:\n" + output("main");
    for (const auto& name : names)
        if (name != "main") start(name);
    for (const auto& name : names)
        if (!wait_serving(name)) return name + " does not serve:\n" + output(name);
    // Every ordered pair is checked, so n servers need n·(n−1) routes: two for main and s1.
    for (const auto& from : names)
        for (const auto& to : names)
            if (from != to && !wait_route(from, to)) return from + " does not route to " + to + ":\n" + output(from);
    return "";
}

bool cluster_t::wait_route(const std::string& from, const std::string& to, std::chrono::milliseconds timeout) {
    return wait_until(
        [&] {
            auto answer = ask(from, "name=where&handler=svc&require=1&server=" + to, std::chrono::seconds(5));
            // Only an answer from the svc workers of the target server itself counts; each ask has
            // its own 5 s limit inside the overall timeout.
            return answer.status == 200 && answer.body.get<std::string>("server", "") == to;
        },
        timeout);
}

}  // namespace zyl::test
