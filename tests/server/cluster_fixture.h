#pragma once
// Real server processes linked into one cluster on 127.0.0.1: a main server
// "main" and secondary servers, each with its own cluster, control and HTTP
// port, and two handlers of tests/apps/cluster.js: "app", which serves HTTP
// and sends bus requests when asked, and "svc", which only answers them.

#include "http_client.h"
#include "server_process.h"
#include "test_support.h"

#include <boost/property_tree/ptree.hpp>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zyl::test {

struct cluster_member_t {
    std::string name;
    int cluster_port = 0;
    int control_port = 0;
    int http_port = 0;
    // The address "servers" lists for it, where its cluster port listens.
    std::string address = "127.0.0.1";
    // The port the other servers are told to reach it at, when a test sits
    // between them; 0: its cluster port.
    int reached_at = 0;
};

// The answer of one /ask request: the bus answer's JSON body, or the error
// text of an error answer.
struct ask_result_t {
    int status = 0;
    boost::property_tree::ptree body;
    std::string error;
    std::string raw;
};

class cluster_t {
public:
    // The servers listed in every configuration, in this order; "main" must
    // be among them. Listed servers that are never started stay unreachable.
    // A server may be listed at an address of its own (all on 127.0.0.1 when
    // none is given).
    explicit cluster_t(const std::vector<std::string>& names, const std::map<std::string, std::string>& addresses = {});
    ~cluster_t();
    cluster_t(const cluster_t&) = delete;
    cluster_t& operator=(const cluster_t&) = delete;

    // Starts the server process (again, after a kill).
    void start(const std::string& name);
    // Waits until the server listens for HTTP.
    bool wait_serving(const std::string& name, std::chrono::milliseconds timeout = std::chrono::seconds(60));
    void kill(const std::string& name, int signo);
    server_process_t& process(const std::string& name) { return *processes.at(name); }
    std::string output(const std::string& name) { return processes.at(name)->output(); }
    int count(const std::string& name, const std::string& needle);
    const cluster_member_t& member(const std::string& name) const;
    // The other servers reach this one at the port given (a test's relay in
    // front of its cluster port). Before the servers start.
    void reach_at(const std::string& name, int port);
    // Runs every server through this command line in front of the binary
    // (for example prlimit and its options).
    void run_through(std::vector<std::string> command) { launcher = std::move(command); }

    // GET /ask?<query> on the server's "app" worker.
    ask_result_t ask(const std::string& from, const std::string& query,
                     std::chrono::milliseconds timeout = std::chrono::seconds(30));
    // Starts "main" and, once it serves, the other servers named, then waits
    // until each of them routes to each other. Empty when all went well, else
    // what did not, with the servers' output.
    std::string start_linked(const std::vector<std::string>& names);
    // Waits until a request from one server reaches the "svc" workers of
    // another: the link both ways stands and is announced.
    bool wait_route(const std::string& from, const std::string& to,
                    std::chrono::milliseconds timeout = std::chrono::seconds(40));

    const temp_dir_t dir;

private:
    std::string config_text(const cluster_member_t& self) const;

    cluster_member_t& member_entry(const std::string& name);

    std::vector<cluster_member_t> members;
    std::vector<std::string> launcher;
    std::map<std::string, std::unique_ptr<server_process_t>> processes;
};

}  // namespace zyl::test
