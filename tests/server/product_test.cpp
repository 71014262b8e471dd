// The zylserver binary end to end: start-up failures, the lock left by a
// killed instance, routing by host and path through real node workers, the
// stop signals, and a worker killed under load.
#include "http_client.h"
#include "server_process.h"

#include "test_support.h"

#include "support/free_ports.h"

#include <boost/interprocess/sync/named_mutex.hpp>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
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
    std::string json =
        "{ 'serverName': 'main', 'mainServer': 'main', 'logLevel': 'trc',\n"
        "  'servers': [ { 'name': 'main', 'address': '127.0.0.1', 'port': 1 } ],\n"
        "  'innerControlPort': " +
        std::to_string(control_port) + ", 'startTimeout': 20, 'stopTimeout': 3,\n" + extra + "  'endpoints': [\n";
    for (size_t e = 0; e < endpoints.size(); ++e) {
        json += std::string(e ? "," : "") + "{ 'bind4': '127.0.0.1', 'port': " + std::to_string(endpoints[e].first) +
                ", 'handlers': [\n";
        const auto& handlers = endpoints[e].second;
        for (size_t h = 0; h < handlers.size(); ++h) {
            const auto& s = handlers[h];
            json += std::string(h ? "," : "") + "{ 'name': '" + s.name + "', 'host': '" + s.host + "', 'path': '" +
                    s.path + "', 'processes': " + std::to_string(s.processes) + ", 'script': '" + s.script + "' }\n";
        }
        json += "] }\n";
    }
    return json + "] }\n";
}

// A running server on a configuration of its own: endpoints on ports drawn
// for it, `extra` global keys, and the binary started through `wrapper` (a
// command and its arguments) if any. It counts as started once every
// endpoint port listens ("Listening started" is logged before the bind).
// Should a port be taken before the server binds it, the server ends with
// "already in use" and is started again on other ports.
class running_server_t {
public:
    running_server_t(const std::vector<std::vector<handler_spec_t>>& endpoints, const std::string& extra = "",
                     const std::vector<std::string>& wrapper = {}) {
        for (int attempt = 1; attempt <= 5; ++attempt) {
            start(endpoints, extra, wrapper);
            if (started || !zyl::test::address_in_use(process->output())) return;
        }
    }

    int port(size_t endpoint = 0) const { return ports.at(endpoint); }

    temp_dir_t dir;
    std::unique_ptr<server_process_t> process;
    bool started = false;

private:
    void start(const std::vector<std::vector<handler_spec_t>>& endpoints, const std::string& extra,
               const std::vector<std::string>& wrapper) {
        ports.clear();
        std::vector<std::pair<int, std::vector<handler_spec_t>>> numbered;
        for (const auto& handlers : endpoints) {
            ports.push_back(zyl::test::unused_port());
            numbered.emplace_back(ports.back(), handlers);
        }
        write_file(dir / "config.json", config_json(zyl::test::unused_port(), numbered, extra));
        std::vector<std::string> args(wrapper.begin() + (wrapper.empty() ? 0 : 1), wrapper.end());
        if (!wrapper.empty()) args.push_back(binary().string());
        args.push_back((dir / "config.json").string());
        process.reset();
        process = std::make_unique<server_process_t>(wrapper.empty() ? binary() : fs::path(wrapper.front()), args,
                                                     zyl::test::source_dir(), dir.path());
        // The log line comes first; only then is the costlier look at the
        // machine's sockets worth it.
        auto listening = [&] {
            return zyl::test::count_in(process->output(), "Listening started") >= ports.size() &&
                   std::all_of(ports.begin(), ports.end(), [](int port) { return zyl::test::port_listening(port); });
        };
        started = zyl::test::wait_until([&] { return listening() || process->wait(0ms).has_value(); }, 90s) &&
                  !process->wait(0ms).has_value();
    }

    std::vector<int> ports;
};

// A mount namespace of its own whose /dev/shm is empty: the machine-wide
// named objects of the server instances started in it are theirs alone, so
// a test may leave them in any state without holding up other instances.
class private_shm_t {
public:
    explicit private_shm_t(const fs::path& dir)
        : keeper("/usr/bin/unshare",
                 {"--mount", "--propagation", "private", "/bin/sh", "-c",
                  "mount -t tmpfs tmpfs /dev/shm && echo ready && exec sleep 600"},
                 "/", dir) {
        ready = keeper.wait_output("ready", 30s);
    }

    bool ready = false;
    std::string output() const { return keeper.output(); }

    // The command and arguments that run a program in the namespace, in cwd.
    std::vector<std::string> enter(const fs::path& cwd) const {
        return {"/usr/bin/nsenter", "--mount=" + namespace_file(), "--wd=" + cwd.string()};
    }

    // Runs `step` in a child process inside the namespace and returns the
    // byte it answers; 'e' when the child could not enter, nothing when no
    // answer came. A child that `stays` is left waiting for a signal; its pid
    // goes to *stayed.
    std::optional<char> run(const std::function<char()>& step, pid_t* stayed = nullptr) const {
        const std::string file = namespace_file();
        int answers[2];
        if (::pipe2(answers, O_CLOEXEC) != 0) return std::nullopt;
        const pid_t child = ::fork();
        if (child == 0) {
            ::close(answers[0]);
            char answer = 'e';
            const int ns = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
            if (ns >= 0 && ::setns(ns, CLONE_NEWNS) == 0) {
                try {
                    answer = step();
                } catch (...) {
                    answer = 'x';
                }
            }
            (void)!::write(answers[1], &answer, 1);
            if (stayed)
                for (;;) ::pause();
            ::_exit(0);
        }
        ::close(answers[1]);
        std::optional<char> answer;
        pollfd readable{answers[0], POLLIN, 0};
        char byte = 0;
        if (child > 0 && ::poll(&readable, 1, 30000) == 1 && ::read(answers[0], &byte, 1) == 1) answer = byte;
        ::close(answers[0]);
        if (child > 0 && (!stayed || !answer)) {
            ::kill(child, SIGKILL);
            ::waitpid(child, nullptr, 0);
        } else if (stayed) {
            *stayed = child;
        }
        return answer;
    }

private:
    std::string namespace_file() const { return "/proc/" + std::to_string(keeper.pid()) + "/ns/mnt"; }

    server_process_t keeper;
};

std::string handler_of(const std::optional<zyl::test::relay_response_t>& response) {
    if (!response) return "(no response)";
    std::smatch m;
    static const std::regex hello("hello from ([a-z0-9]+) #");
    return std::regex_search(response->body, m, hello) ? m[1].str() : "(" + response->body + ")";
}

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
        {{broken("no-servers.json",
                 "{ 'endpoints': [ { 'port': 8, 'handlers': [ { 'name': 'a', 'processes': 1, "
                 "'script': 'x.js' } ] } ] }")},
         "[Failed start] Incorrect config file. The 'servers' config parameter is not set"},
        {{broken("no-endpoints.json", "{ 'servers': [] }")},
         "[Failed start] Incorrect config file. The 'endpoints' config parameter is not set"},
        {{broken("long-name.json",
                 "{ 'endpoints': [ { 'port': 8, 'handlers': [ { 'name': '12345678901234567', "
                 "'processes': 1, 'script': 'x.js' } ] } ] }")},
         "[Failed start] Incorrect config file. The 'name' parameter is longer than 16 characters"},
        {{broken("port.json", "{ 'innerControlPort': 70000 }")},
         "[Failed start] Incorrect config file. The 'innerControlPort' configuration parameter must be less than "
         "65535"},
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

// An instance killed while it held the machine-wide lock of the free-port
// search leaves it held, and every later instance would wait for it for
// ever; "--unlock" releases it without reading anything.
TEST(Entry, UnlockReleasesTheLockAKilledInstanceLeft) {
    if (::geteuid() != 0) GTEST_SKIP() << "a mount namespace of its own needs root";
    temp_dir_t dir;
    private_shm_t shm(dir.path());
    if (!shm.ready) GTEST_SKIP() << "no mount namespace of its own: " << shm.output();

    const auto lock_and_stay = [] {
        boost::interprocess::named_mutex mutex(boost::interprocess::open_or_create, g_free_port_mutex_name.c_str());
        mutex.lock();
        return 'l';
    };
    const auto lock_is_free = [] {
        boost::interprocess::named_mutex mutex(boost::interprocess::open_or_create, g_free_port_mutex_name.c_str());
        if (!mutex.try_lock()) return 'n';
        mutex.unlock();
        return 'y';
    };
    pid_t holder = -1;
    ASSERT_EQ(shm.run(lock_and_stay, &holder), 'l');
    ASSERT_EQ(::kill(holder, SIGKILL), 0);
    ASSERT_EQ(::waitpid(holder, nullptr, 0), holder);
    ASSERT_EQ(shm.run(lock_is_free), 'n') << "the killed holder's lock did not stay";

    std::vector<std::string> unlock = shm.enter(dir.path());
    const std::string program = unlock.front();
    unlock.erase(unlock.begin());
    unlock.insert(unlock.end(), {binary().string(), "--unlock", (dir / "missing.json").string()});
    auto [code, out] = run_to_end(program, unlock, dir.path());
    EXPECT_EQ(code, 0) << out;
    EXPECT_EQ(out, "");
    EXPECT_EQ(shm.run(lock_is_free), 'y');

    // A new instance draws its worker's data port under the lock.
    running_server_t server({{{"api", "", ""}}}, "", shm.enter(zyl::test::source_dir()));
    ASSERT_TRUE(server.started) << server.process->output();
    EXPECT_EQ(handler_of(http_get(server.port(), "/")), "api");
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

TEST(Product, RequestsGoToTheHandlerOfTheirHostAndPath) {
    running_server_t server({{{"exact", "", "/api"},
                              {"apiall", "", "/api/*"},
                              {"users", "", "/api/users/*"},
                              {"hostonly", "example.com", ""},
                              {"hostapi", "example.com", "/api/*"},
                              {"any", "", ""}},
                             {{"only", "", "/only"}}});
    ASSERT_TRUE(server.started) << server.process->output();
    const int port = server.port(0);
    const int other_port = server.port(1);

    struct case_t {
        const char* host;
        const char* target;
        const char* handler;
    };
    const case_t cases[] = {
        {"localhost", "/api", "exact"},        {"localhost", "//api/", "exact"},
        {"localhost", "/api?x=1", "any"},      {"localhost", "/api/users/7", "apiall"},
        {"localhost", "/api/x", "apiall"},     {"example.com", "/api/x", "hostapi"},
        {"example.com", "/other", "hostonly"}, {"example.com:80", "/other", "any"},
        {"localhost", "/other", "any"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(handler_of(http_get(port, c.target, c.host)), c.handler) << c.host << c.target;

    EXPECT_EQ(handler_of(http_get(other_port, "/only")), "only");
    http_connection_t client(other_port);
    client.send("GET /other HTTP/1.1\r\nHost: somewhere\r\n\r\n");
    EXPECT_EQ(client.read_to_close(), std::optional<std::string>(""));
    EXPECT_TRUE(server.process->wait_output("Missing request handler for host 'somewhere' with path '/other'", 15s));
}

// Ctrl+C and SIGTERM alike stop the server and its workers, with exit code 0.
class ProductStop : public testing::TestWithParam<int> {};

TEST_P(ProductStop, SignalStopsTheServerAndItsWorkers) {
    running_server_t server({{{"api", "", "", 2}}});
    ASSERT_TRUE(server.started) << server.process->output();
    ASSERT_EQ(handler_of(http_get(server.port(), "/")), "api");
    auto workers = zyl::test::child_pids(server.process->pid());
    EXPECT_EQ(workers.size(), 2u);

    server.process->signal(GetParam());
    auto code = server.process->wait(60s);
    ASSERT_TRUE(code) << server.process->output();
    EXPECT_EQ(*code, 0);
    auto out = server.process->output();
    EXPECT_NE(out.find("[LOG] [SERVER]:  Stop server "), std::string::npos) << out;
    for (int pid : workers) EXPECT_FALSE(zyl::test::pid_alive(pid)) << pid;
}

INSTANTIATE_TEST_SUITE_P(Signals, ProductStop, testing::Values(SIGINT, SIGTERM),
                         [](const auto& info) { return info.param == SIGINT ? "Sigint" : "Sigterm"; });

// A worker killed under load: the requests it had and those that still pick
// it until its observer notices go to the other worker, so none fails, from
// the kill on.
TEST(Product, RequestsKeepSucceedingAfterAWorkerIsKilledUnderLoad) {
    running_server_t server({{{"api", "", "", 2}}});
    ASSERT_TRUE(server.started) << server.process->output();
    const int port = server.port();
    auto workers = zyl::test::child_pids(server.process->pid());
    ASSERT_EQ(workers.size(), 2u);

    std::atomic<bool> stop{false};
    std::atomic<int> succeeded{0};
    std::mutex failures_mutex;
    std::vector<std::string> failures;
    std::thread load([&] {
        while (!stop) {
            const std::string handler = handler_of(http_get(port, "/load"));
            if (handler == "api") {
                ++succeeded;
                continue;
            }
            std::lock_guard lock(failures_mutex);
            failures.push_back(handler);
        }
    });
    auto started_lines = [&] {
        return static_cast<int>(zyl::test::count_in(server.process->output(), "Process started successfully"));
    };
    const bool flowing = zyl::test::wait_until([&] { return succeeded >= 20; }, 60s);
    ::kill(workers[0], SIGKILL);
    // The killed worker's reserve starts, becomes ready and takes over; the
    // load then goes on a while on the pair's new worker.
    const bool replaced = zyl::test::wait_until([&] { return started_lines() == 3; }, 60s);
    const int at_switch = succeeded;
    const bool served_after = zyl::test::wait_until([&] { return succeeded >= at_switch + 50; }, 60s);
    stop = true;
    load.join();

    EXPECT_TRUE(flowing);
    EXPECT_TRUE(replaced) << server.process->output();
    EXPECT_TRUE(served_after);
    std::lock_guard lock(failures_mutex);
    EXPECT_EQ(failures.size(), 0u) << "the first failure: " << (failures.empty() ? "" : failures.front());
    auto now = zyl::test::child_pids(server.process->pid());
    EXPECT_EQ(now.size(), 2u);
    EXPECT_EQ(std::find(now.begin(), now.end(), workers[0]), now.end());
}

// Every kept-alive client holds two descriptors. The limit is raised as far
// as the hard limit allows, and clients beyond what it can serve wait for
// room instead of being accepted and dropped.
TEST(Product, ClientsBeyondTheDescriptorLimitWaitInsteadOfBeingDropped) {
    running_server_t server({{{"h", "", "", 1, "tests/apps/relay.js"}}}, "'keepAliveTimeout': 2,\n",
                            {"/usr/bin/prlimit", "--nofile=100:160"});
    ASSERT_TRUE(server.started) << server.process->output();
    const int port = server.port();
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
    running_server_t server({{{"h", "", "", 1, "tests/apps/relay.js"}}}, "",
                            {"/usr/bin/env", "TMPDIR=" + tmp.path().string()});
    ASSERT_TRUE(server.started) << server.process->output();

    http_connection_t client(server.port());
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
