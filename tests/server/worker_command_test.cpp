/*
 * Checks how a worker process's command line, environment and Node heap option are built from a
 * handler's config. make_handler gives one fixed handler, and the tests read single flags back
 * with has and value_after. The slot test walks pair, reserve and long-request choices through
 * worker_arguments, and the options test traces memory limits through the callable that
 * get_node_options returns.
 */
#include "server/worker_command.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

namespace {

using application::get_node_options;
using application::worker_arguments;
using application::worker_environment;
using strings = std::vector<std::string>;

// Six data ports for three pairs of two processes, so process index i finds its port at 3000 + i;
// the slot test relies on that.
handler_config_t make_handler() {
    handler_config_t h;
    h.name = "web";
    h.script = "/srv/app/index.js";
    h.innerControlPort = 20100;
    h.processes = 2;
    h.processesLongRequests = 1;
    h.dataPorts = {3000, 3001, 3002, 3003, 3004, 3005};
    h.keepAliveTimeout = 5;
    h.scriptArgs = {"--mode", "fast"};
    return h;
}

bool has(const strings& args, const std::string& flag) { return std::find(args.begin(), args.end(), flag) != args.end(); }

std::string value_after(const strings& args, const std::string& flag) {
    auto it = std::find(args.begin(), args.end(), flag);
    return it == args.end() || it + 1 == args.end() ? "<none>" : *(it + 1);
}

TEST(worker_arguments_test, full_list_in_order) {
    auto h = make_handler();
    // Pair 1 with reserve set is process index 3, so the port is dataPorts[3]; the differing
    // server names add --slave, and the handler's script args come after every flag.
    EXPECT_EQ(worker_arguments("edge", "main", h, 1, true, false),
              (strings{"/srv/app/index.js", "--slave", "--server-name", "edge", "--main-server-name", "main",
                       "--handler-name", "web", "--process-index", "3", "--inner-control-port", "20100", "--port",
                       "3003", "--host", "127.0.0.1", "--keep-alive-timeout", "15", "--disable-sys",
                       "--disable-cron", "--leak-protected", "--mode", "fast"}));
}

struct slot_case_t {
    int pair;
    bool reserve;
    bool long_request;
    int keep_alive;  // the handler's "keepAliveTimeout"
    std::string index;
    // Expected --keep-alive-timeout: from a timeout of 5 the table expects 10 for the first
    // process of a pair and 15 for the reserve one, while 0 stays 0 for both.
    std::string keep_alive_arg;
    bool leading;
    bool leak_protected;
};

void PrintTo(const slot_case_t& c, std::ostream* os) {
    *os << "process " << c.index << (c.long_request ? " long" : "") << " keepAliveTimeout " << c.keep_alive;
}

class worker_slot_test : public testing::TestWithParam<slot_case_t> {};

TEST_P(worker_slot_test, flags_follow_the_slot) {
    const auto& c = GetParam();
    auto h = make_handler();
    h.keepAliveTimeout = c.keep_alive;
    auto args = worker_arguments("main", "main", h, c.pair, c.reserve, c.long_request);
    EXPECT_EQ(value_after(args, "--process-index"), c.index);
    // Process index n takes dataPorts[n], 3000 + n here; for example, pair 2 with reserve is index
    // 5 and port 3005.
    EXPECT_EQ(value_after(args, "--port"), std::to_string(3000 + std::stoi(c.index)));
    EXPECT_EQ(value_after(args, "--keep-alive-timeout"), c.keep_alive_arg);
    // Only pair 0 leads; every other pair gets --disable-sys and --disable-cron instead, and only
    // the long-request pair 2 goes without --leak-protected.
    EXPECT_EQ(has(args, "--leading"), c.leading);
    EXPECT_EQ(has(args, "--disable-sys"), !c.leading);
    EXPECT_EQ(has(args, "--disable-cron"), !c.leading);
    EXPECT_EQ(has(args, "--leak-protected"), c.leak_protected);
    EXPECT_FALSE(has(args, "--slave"));  // the main server's own workers
}

// "processes" 2 and "processesLongRequests" 1: pairs 0 and 1 normal, pair 2
// for long requests.
INSTANTIATE_TEST_SUITE_P(cases, worker_slot_test,
                         testing::Values(slot_case_t{0, false, false, 5, "0", "10", true, true},
                                         slot_case_t{0, true, false, 5, "1", "15", true, true},
                                         slot_case_t{1, false, false, 5, "2", "10", false, true},
                                         slot_case_t{1, true, false, 5, "3", "15", false, true},
                                         slot_case_t{2, false, true, 5, "4", "10", false, false},
                                         slot_case_t{2, true, true, 5, "5", "15", false, false},
                                         slot_case_t{0, false, false, 0, "0", "0", true, true},
                                         slot_case_t{0, true, false, 0, "1", "0", true, true}));

TEST(worker_arguments_test, missing_data_port_is_zero) {
    auto h = make_handler();
    h.dataPorts.clear();
    // Pair 1 without reserve is index 2; with no data ports at all, the port argument falls back
    // to 0 instead of failing.
    EXPECT_EQ(value_after(worker_arguments("main", "main", h, 1, false, false), "--port"), "0");
}

TEST(worker_environment_test, module_paths_beside_the_executable_and_path) {
    EXPECT_EQ(worker_environment("/opt/zyl", std::string("/usr/bin:/bin")),
              (std::vector<std::pair<std::string, std::string>>{
                  {"NODE_PATH", "./node_modules:/opt/zyl:/opt/zyl/node_modules"}, {"PATH", "/usr/bin:/bin"}}));
}

TEST(worker_environment_test, default_path_when_the_server_has_none) {
    // The directory's trailing slash is dropped, so NODE_PATH matches the test above; with no
    // server PATH, the worker gets a fixed default.
    auto env = worker_environment("/opt/zyl/", std::nullopt);
    ASSERT_EQ(env.size(), 2u);
    EXPECT_EQ(env[0].second, "./node_modules:/opt/zyl:/opt/zyl/node_modules");
    EXPECT_EQ(env[1], (std::pair<std::string, std::string>{"PATH", "/usr/local/bin:/usr/bin:/bin"}));
}

struct options_case_t {
    int max_memory;
    int max_memory_long;
    bool long_request;
    strings configured;
    strings expected;
};

void PrintTo(const options_case_t& c, std::ostream* os) {
    *os << "maxMemory " << c.max_memory << " maxMemoryLongRequest " << c.max_memory_long
        << (c.long_request ? " long" : "") << " options " << c.configured.size();
}

class node_options_test : public testing::TestWithParam<options_case_t> {};

// The table expects the heap limit from the pair's own memory limit: 150 gives 275, 1000 gives
// 1550, 99 gives 199 and 100 gives 200. A limit of 0 adds nothing, and a long-request pair ignores
// the normal limit.
TEST_P(node_options_test, heap_limit_from_the_memory_limit) {
    const auto& c = GetParam();
    handler_config_t h;
    h.maxMemory = c.max_memory;
    h.maxMemoryLongRequest = c.max_memory_long;
    // Applying the returned callable to the configured list gives the final options, with any
    // added heap limit in front.
    EXPECT_EQ(get_node_options(h, c.long_request)(c.configured), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    cases, node_options_test,
    testing::Values(
        options_case_t{150, 0, false, {"--trace-warnings"}, {"--max-old-space-size=275", "--trace-warnings"}},
        options_case_t{99, 0, false, {}, {"--max-old-space-size=199"}},
        options_case_t{100, 0, false, {}, {"--max-old-space-size=200"}},
        options_case_t{101, 0, false, {}, {"--max-old-space-size=201"}},  // 201.5 truncated
        options_case_t{0, 500, false, {"--a"}, {"--a"}},
        // Long-request pairs take their own limit.
        options_case_t{150, 0, true, {"--a"}, {"--a"}},
        options_case_t{0, 1000, true, {}, {"--max-old-space-size=1550"}},
        // A configured heap limit, wherever it appears in an option, wins.
        options_case_t{150, 150, false, {"--x", "--max-old-space-size=4096"}, {"--x", "--max-old-space-size=4096"}},
        options_case_t{150, 150, true, {"NODE--max-old-space-size"}, {"NODE--max-old-space-size"}}));

}  // namespace
