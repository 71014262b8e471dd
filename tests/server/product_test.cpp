// The zylserver binary end to end: start-up failures, routing by host and
// path through real node workers, Ctrl+C, and a worker killed under load.
#include "http_client.h"
#include "server_process.h"

#include "test_support.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <regex>
#include <thread>

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using zyl::test::http_connection_t;
using zyl::test::http_get;
using zyl::test::run_to_end;
using zyl::test::server_process_t;
using zyl::test::temp_dir_t;

fs::path binary() { return zyl::test::binary_dir() / "zylserver"; }

void write_file(const fs::path& path, const std::string& text) { std::ofstream(path) << text; }

struct handler_spec_t {
    std::string name, host, path;
    int processes = 1;
    std::string script = "tests/apps/hello.js";
};

std::string config_json(int control_port, const std::vector<std::pair<int, std::vector<handler_spec_t>>>& endpoints,
                        const std::string& extra = "") {
    std::string json = "{ 'serverName': 'main', 'mainServer': 'main', 'logLevel': 'trc',\n"
                       "  'servers': [ { 'name': 'main', 'address': '127.0.0.1', 'port': 1 } ],\n"
                       "  'innerControlPort': " + std::to_string(control_port) + ", 'startTimeout': 20, 'stopTimeout': 3,\n" +
                       extra + "  'endpoints': [\n";
    for (size_t e = 0; e < endpoints.size(); ++e) {
        json += std::string(e ? "," : "") + "{ 'bind4': '127.0.0.1', 'port': " + std::to_string(endpoints[e].first) +
                ", 'handlers': [\n";
        const auto& handlers = endpoints[e].second;
        for (size_t h = 0; h < handlers.size(); ++h) {
            const auto& s = handlers[h];
            json += std::string(h ? "," : "") + "{ 'name': '" + s.name + "', 'host': '" + s.host + "', 'path': '" +
                    s.path + "', 'processes': " + std::to_string(s.processes) + ", 'script': '" + s.script +
                    "' }\n";
        }
        json += "] }\n";
    }
    return json + "] }\n";
}

// A running server on a configuration of its own: `extra` global keys, and
// the binary started through `wrapper` (a command and its arguments) if any.
class running_server_t {
public:
    running_server_t(const std::vector<std::pair<int, std::vector<handler_spec_t>>>& endpoints,
                     const std::string& extra = "", const std::vector<std::string>& wrapper = {}) {
        write_file(dir / "config.json", config_json(zyl::test::unused_port(), endpoints, extra));
        std::vector<std::string> args(wrapper.begin() + (wrapper.empty() ? 0 : 1), wrapper.end());
        if (!wrapper.empty()) args.push_back(binary().string());
        args.push_back((dir / "config.json").string());
        process = std::make_unique<server_process_t>(wrapper.empty() ? binary() : fs::path(wrapper.front()), args,
                                                     zyl::test::source_dir(), dir.path());
        int expected = static_cast<int>(endpoints.size());
        started = zyl::test::wait_until(
            [&] {
                auto out = process->output();
                int n = 0;
                for (size_t at = 0; (at = out.find("Listening started", at)) != std::string::npos; ++at) ++n;
                return n >= expected || process->wait(0ms).has_value();
            },
            90s);
        started = started && !process->wait(0ms).has_value();
    }

    temp_dir_t dir;
    std::unique_ptr<server_process_t> process;
    bool started = false;
};

// ---- start-up failures ------------------------------------------------------------

TEST(Entry, StartUpFailuresEndWithOneLineAndExitCodeOne) {
    temp_dir_t dir;
    auto broken = [&](const std::string& name, const std::string& text) {
        write_file(dir / name, text);
        return (dir / name).string();
    };
    struct case_t {
        std::vector<std::string> args;
        std::string line;
    };
    const case_t cases[] = {
        {{}, "[Failed start] Config file not specified for command line parameter"},
        {{(dir / "missing.json").string(), "--unlock"}, "[Failed start] Failed to read config file."},
        {{broken("bad.json", "{ 'serverName': ")}, "[Failed start] Incorrect config file. "},
        {{broken("no-servers.json", "{ 'endpoints': [ { 'port': 8, 'handlers': [ { 'name': 'a', 'processes': 1, "
                                    "'script': 'x.js' } ] } ] }")},
         "[Failed start] Incorrect config file. The 'servers' config parameter is not set"},
        {{broken("no-endpoints.json", "{ 'servers': [] }")},
         "[Failed start] Incorrect config file. The 'endpoints' config parameter is not set"},
        {{broken("long-name.json", "{ 'endpoints': [ { 'port': 8, 'handlers': [ { 'name': '12345678901234567', "
                                   "'processes': 1, 'script': 'x.js' } ] } ] }")},
         "[Failed start] Incorrect config file. The 'name' parameter is longer than 16 characters"},
        {{broken("port.json", "{ 'innerControlPort': 70000 }")},
         "[Failed start] Incorrect config file. The 'innerControlPort' configuration parameter must be less than 65535"},
    };
    for (const auto& c : cases) {
        auto [code, out] = run_to_end(binary(), c.args, dir.path());
        EXPECT_EQ(code, 1) << out;
        EXPECT_NE(out.find("[ERR] [SERVER]:  " + c.line), std::string::npos) << out;
        // The dashes line comes first, before the failure (but not without an argument).
        if (!c.args.empty()) {
            EXPECT_NE(out.find("--------------------------------------------"), std::string::npos);
        }
    }
}

TEST(Entry, UnlockReadsNothingAndSucceeds) {
    temp_dir_t dir;
    auto [code, out] = run_to_end(binary(), {"--unlock", "ignored.json"}, dir.path());
    EXPECT_EQ(code, 0);
    EXPECT_EQ(out, "");
}

TEST(Entry, GlobalSettingsAreReadBesideTheExecutable) {
    temp_dir_t dir;
    fs::copy_file(binary(), dir / "zylserver");
    write_file(dir / "config.json", "{}");
    auto [code, out] = run_to_end(dir / "zylserver", {"config.json"}, dir.path());
    EXPECT_EQ(code, 1);
    EXPECT_NE(out.find("[Failed start] Incorrect global config file (" + (dir / "settings.json").string() +
                       "): Failed read file"),
              std::string::npos)
        << out;

    write_file(dir / "settings.json", "{ 'freePorts': [[30000, 30100]] }");
    write_file(dir / "settings.custom.json", "{ 'freePorts': [[30000, ");
    std::tie(code, out) = run_to_end(dir / "zylserver", {"config.json"}, dir.path());
    EXPECT_EQ(code, 1);
    EXPECT_NE(out.find("[Failed start] Incorrect global config file (" + (dir / "settings.custom.json").string() +
                       "): Failed format file"),
              std::string::npos)
        << out;
}

// ---- a running server ---------------------------------------------------------------

std::string handler_of(const std::optional<zyl::test::relay_response_t>& response) {
    if (!response) return "(no response)";
    std::smatch m;
    static const std::regex hello("hello from ([a-z0-9]+) #");
    return std::regex_search(response->body, m, hello) ? m[1].str() : "(" + response->body + ")";
}

TEST(Product, RequestsGoToTheHandlerOfTheirHostAndPath) {
    int port = zyl::test::unused_port();
    int other_port = zyl::test::unused_port();
    running_server_t server({{port,
                              {{"exact", "", "/api"},
                               {"apiall", "", "/api/*"},
                               {"users", "", "/api/users/*"},
                               {"hostonly", "example.com", ""},
                               {"hostapi", "example.com", "/api/*"},
                               {"any", "", ""}}},
                             {other_port, {{"only", "", "/only"}}}});
    ASSERT_TRUE(server.started) << server.process->output();

    struct case_t {
        const char* host;
        const char* target;
        const char* handler;
    };
    const case_t cases[] = {
        {"localhost", "/api", "exact"},          {"localhost", "//api/", "exact"},
        {"localhost", "/api?x=1", "any"},        {"localhost", "/api/users/7", "apiall"},
        {"localhost", "/api/x", "apiall"},       {"example.com", "/api/x", "hostapi"},
        {"example.com", "/other", "hostonly"},   {"example.com:80", "/other", "any"},
        {"localhost", "/other", "any"},
    };
    for (const auto& c : cases) EXPECT_EQ(handler_of(http_get(port, c.target, c.host)), c.handler) << c.host << c.target;

    EXPECT_EQ(handler_of(http_get(other_port, "/only")), "only");
    http_connection_t client(other_port);
    client.send("GET /other HTTP/1.1\r\nHost: somewhere\r\n\r\n");
    EXPECT_EQ(client.read_to_close(), std::optional<std::string>(""));
    EXPECT_TRUE(server.process->wait_output("Missing request handler for host 'somewhere' with path '/other'", 5s));
}

TEST(Product, CtrlCStopsTheServerAndItsWorkers) {
    int port = zyl::test::unused_port();
    running_server_t server({{port, {{"api", "", "", 2}}}});
    ASSERT_TRUE(server.started) << server.process->output();
    ASSERT_EQ(handler_of(http_get(port, "/")), "api");
    auto workers = zyl::test::child_pids(server.process->pid());
    EXPECT_EQ(workers.size(), 2u);

    server.process->signal(SIGINT);
    auto code = server.process->wait(30s);
    ASSERT_TRUE(code);
    EXPECT_EQ(*code, 0);
    auto out = server.process->output();
    EXPECT_NE(out.find("[LOG] [SERVER]:  Stop server "), std::string::npos) << out;
    for (int pid : workers) EXPECT_FALSE(zyl::test::pid_alive(pid)) << pid;
}

TEST(Product, RequestsKeepSucceedingAfterAWorkerIsKilledUnderLoad) {
    int port = zyl::test::unused_port();
    running_server_t server({{port, {{"api", "", "", 2}}}});
    ASSERT_TRUE(server.started) << server.process->output();
    auto workers = zyl::test::child_pids(server.process->pid());
    ASSERT_EQ(workers.size(), 2u);

    std::atomic<bool> stop{false};
    std::atomic<int> ok_after{0}, failed_after{0};
    std::atomic<bool> switched{false};
    std::thread load([&] {
        while (!stop) {
            bool ok = handler_of(http_get(port, "/load")) == "api";
            if (switched) (ok ? ok_after : failed_after)++;
        }
    });
    ::kill(workers[0], SIGKILL);
    // The killed worker's reserve starts, becomes ready and takes over.
    auto started_lines = [&] {
        auto out = server.process->output();
        int n = 0;
        for (size_t at = 0; (at = out.find("Process started successfully", at)) != std::string::npos; ++at) ++n;
        return n;
    };
    EXPECT_TRUE(zyl::test::wait_until([&] { return started_lines() == 3; }, 15s)) << server.process->output();
    auto now = zyl::test::child_pids(server.process->pid());
    EXPECT_EQ(now.size(), 2u);
    EXPECT_EQ(std::find(now.begin(), now.end(), workers[0]), now.end());
    std::this_thread::sleep_for(1s);
    switched = true;
    std::this_thread::sleep_for(2s);
    stop = true;
    load.join();
    EXPECT_GT(ok_after.load(), 10);
    EXPECT_EQ(failed_after.load(), 0);
}

// Every kept-alive client holds two descriptors. The limit is raised as far
// as the hard limit allows, and clients beyond what it can serve wait for
// room instead of being accepted and dropped.
TEST(Product, ClientsBeyondTheDescriptorLimitWaitInsteadOfBeingDropped) {
    const int port = zyl::test::unused_port();
    running_server_t server({{port, {{"h", "", "", 1, "tests/apps/relay.js"}}}}, "'keepAliveTimeout': 2,\n",
                            {"/usr/bin/prlimit", "--nofile=100:160"});
    ASSERT_TRUE(server.started) << server.process->output();
    const std::string out = server.process->output();
    EXPECT_NE(out.find("Open descriptor limit: 160 (hard limit 160)"), std::string::npos) << out;
    // (160 - 64 - 2 per worker slot) / 2
    EXPECT_NE(out.find("Client connections served at once: up to 46"), std::string::npos) << out;

    std::vector<std::unique_ptr<http_connection_t>> clients;
    for (int i = 0; i < 100; ++i) {
        clients.push_back(std::make_unique<http_connection_t>(port));
        clients.back()->send(zyl::test::make_request("/client" + std::to_string(i)));
    }
    int served = 0;
    for (auto& client : clients) {
        auto response = client->read_response(false, 10s);
        if (response && response->status == 200) ++served;
    }
    EXPECT_EQ(served, 100) << server.process->output();
    auto after = http_get(port, "/after");
    ASSERT_TRUE(after);
    EXPECT_EQ(after->status, 200);
}

// However the server ends while a large body is being spooled, its file
// leaves nothing behind: it never had a name.
class ProductBodyFiles : public testing::TestWithParam<int> {};

TEST_P(ProductBodyFiles, AnUploadCutByTheEndOfTheServerLeavesNothing) {
    temp_dir_t tmp;
    const int port = zyl::test::unused_port();
    running_server_t server({{port, {{"h", "", "", 1, "tests/apps/relay.js"}}}}, "",
                            {"/usr/bin/env", "TMPDIR=" + tmp.path().string()});
    ASSERT_TRUE(server.started) << server.process->output();

    http_connection_t client(port);
    client.send("POST /echo HTTP/1.1\r\nHost: localhost\r\nContent-Length: 52000000\r\n\r\n" +
                std::string(4000000, 'u'));
    ASSERT_TRUE(zyl::test::wait_until(
        [&] { return !zyl::test::descriptors_into(tmp.path(), server.process->pid()).empty(); }, 10s));
    server.process->signal(GetParam());
    ASSERT_TRUE(server.process->wait(30s));
    std::string left;
    for (const auto& entry : fs::directory_iterator(tmp.path())) left += entry.path().filename().string() + " ";
    EXPECT_EQ(left, "");
}

INSTANTIATE_TEST_SUITE_P(Signals, ProductBodyFiles, testing::Values(SIGINT, SIGKILL),
                         [](const auto& info) { return info.param == SIGINT ? "Sigint" : "Sigkill"; });

}  // namespace
