/*
 * Exercises the worker pool in two ways. The first part builds pools whose slots get pids and
 * active flags by hand, with nothing launched. It checks select_process's per-kind round robin,
 * its waiting and giving up, release_task's floor at zero, and how collect_targets and
 * release_targets count messages. The second part launches real node workers through pool_env_t
 * and checks start_all's readiness polling, time-outs, cancel, data ports and init event, then
 * stop_all's orderly exit. Pair n owns slots 2n and 2n+1; only the first of each pair is started,
 * and the second keeps pid 0.
 */
#include "server/subprocesses.h"

#include "pool_fixture.h"
#include "support/launcher.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

using application::process_address_t;
using application::subprocesses_t;
using namespace std::chrono_literals;

namespace zyl::test {
namespace {

using application::link_kind_t;

// --- Choosing a process (no worker runs: slots get pids and flags by hand) --

struct slot_state_t {
    // True gives the slot a nonzero pid, which selection and target collection treat as a running
    // worker; false leaves pid 0.
    bool running;
    // Copied to the slot's active flag. A running slot that is not active takes no requests, yet
    // it is still a bus target unless only_active is asked for.
    bool active;
};

// A pool with pairs of the given kinds (true = short requests) and no bus.
std::unique_ptr<subprocesses_t> table_pool(const std::vector<bool>& pair_kinds,
                                           const std::vector<slot_state_t>& slots) {
    // "h" and "main" reappear in every worker address that collect_targets builds.
    auto pool = std::make_unique<subprocesses_t>(free_ports_t{}, 0, 0, "h", "main", nullptr);
    // Each pair adds two slots, so slots must list twice as many entries as pair_kinds.
    for (bool short_requests : pair_kinds)
        pool->add_process_pair("node", {"a.js"}, {"b.js"}, {}, {}, {}, "", "", 30, 30, short_requests);
    for (size_t i = 0; i < slots.size(); ++i) {
        auto& slot = pool->get_process(static_cast<int>(i));
        // Pids of no child of ours: the final stop finds them not running.
        slot.pid = slots[i].running ? 1000000 + static_cast<int>(i) : 0;
        slot.active = slots[i].active;
    }
    return pool;
}

constexpr auto short_kind = application::process_kind_t::short_requests;
constexpr auto long_kind = application::process_kind_t::long_requests;
constexpr auto any_kind = application::process_kind_t::any;

struct selection_case_t {
    const char* name;
    std::vector<bool> pair_kinds;
    std::vector<slot_state_t> slots;
    // (request kind, expected slot) in order.
    std::vector<std::pair<application::process_kind_t, int>> requests;
};

void PrintTo(const selection_case_t& c, std::ostream* out) { *out << c.name; }

class SelectProcessTable : public ::testing::TestWithParam<selection_case_t> {};

// Nothing is released here, so each slot's requests counter must equal the number of times it was
// chosen.
TEST_P(SelectProcessTable, ChoosesRoundRobinAmongActiveRunningSlots) {
    const auto& c = GetParam();
    auto pool = table_pool(c.pair_kinds, c.slots);
    std::vector<int> expected_counts(c.slots.size(), 0);
    for (size_t n = 0; n < c.requests.size(); ++n) {
        auto [kind, expected] = c.requests[n];
        EXPECT_EQ(pool->select_process(kind), expected) << "request " << n << " of kind " << static_cast<int>(kind);
        ++expected_counts[expected];
    }
    for (size_t i = 0; i < c.slots.size(); ++i)
        EXPECT_EQ(pool->get_process(static_cast<int>(i)).requests.load(), expected_counts[i]) << "slot " << i;
}

// Each kind's start advances by one per call over all slots, and the scan moves forward from it,
// wrapping. In ThreePairsOneStopped only slots 0, 3 and 4 qualify, so starts 0 to 6 give 0, 3, 3,
// 3, 4, 0, 0. In ShortRequestsAmongMixedPairs, start 3 skips slot 4, a long-request slot, and
// wraps to 0.
INSTANTIATE_TEST_SUITE_P(
    Cases, SelectProcessTable,
    ::testing::Values(
        // Start 1 passes over slot 1 to slot 2, start 3 wraps to slot 0.
        selection_case_t{"TwoPairs",
                         {true, true},
                         {{true, true}, {false, false}, {true, true}, {false, false}},
                         {{any_kind, 0},
                          {any_kind, 2},
                          {any_kind, 2},
                          {any_kind, 0},
                          {any_kind, 0},
                          {any_kind, 2},
                          {any_kind, 2},
                          {any_kind, 0}}},
        // A running but inactive slot (a reserve being started or drained)
        // takes nothing.
        selection_case_t{"SwitchedPair",
                         {true},
                         {{true, false}, {true, true}},
                         {{any_kind, 1}, {any_kind, 1}, {any_kind, 1}, {any_kind, 1}}},
        selection_case_t{
            "ThreePairsOneStopped",
            {true, true, true},
            {{true, true}, {false, false}, {true, false}, {true, true}, {true, true}, {false, false}},
            {{any_kind, 0}, {any_kind, 3}, {any_kind, 3}, {any_kind, 3}, {any_kind, 4}, {any_kind, 0}, {any_kind, 0}}},
        // Each kind has a counter of its own; kind 0 takes only short-request
        // slots, kind 1 only long-request ones, kind 2 both.
        selection_case_t{"KindsWithLongRequestSlots",
                         {true, false},
                         {{true, true}, {false, false}, {true, true}, {false, false}},
                         {{any_kind, 0},
                          {short_kind, 0},
                          {any_kind, 2},
                          {any_kind, 2},
                          {any_kind, 0},
                          {any_kind, 0},
                          {long_kind, 2},
                          {any_kind, 2},
                          {long_kind, 2},
                          {short_kind, 0}}},
        selection_case_t{"ShortRequestsAmongMixedPairs",
                         {true, true, false},
                         {{true, true}, {false, false}, {true, true}, {false, false}, {true, true}, {false, false}},
                         {{short_kind, 0},
                          {short_kind, 2},
                          {short_kind, 2},
                          {short_kind, 0},
                          {short_kind, 0},
                          {short_kind, 0},
                          {short_kind, 0},
                          {short_kind, 2},
                          {long_kind, 4},
                          {long_kind, 4}}}),
    [](const auto& info) { return std::string(info.param.name); });

// A request whose worker failed goes elsewhere when another one qualifies,
// and back to it when none does.
TEST(SelectProcess, AvoidsAFailedSlotWhileAnotherQualifies) {
    // The second argument names a slot to avoid. While slot 2 also qualifies, every call goes
    // there whatever the round-robin start; where slot 0 alone qualifies, it is chosen anyway.
    auto pool = table_pool({true, true}, {{true, true}, {false, false}, {true, true}, {false, false}});
    for (int n = 0; n < 6; ++n) EXPECT_EQ(pool->select_process(any_kind, 0), 2) << n;
    auto alone = table_pool({true}, {{true, true}, {false, false}});
    EXPECT_EQ(alone->select_process(any_kind, 0), 0);
}

TEST(SelectProcess, WaitsUntilASlotQualifies) {
    // Slot 0 is active but has pid 0, so nothing qualifies and the call must block rather than
    // fail or pick the reserve.
    auto pool = table_pool({true}, {{false, true}, {false, false}});
    auto chosen =
        std::async(std::launch::async, [&] { return pool->select_process(application::process_kind_t::any); });
    EXPECT_EQ(chosen.wait_for(100ms), std::future_status::timeout);
    // Giving slot 0 a pid from this thread releases the waiting call, which must then count its
    // request on slot 0.
    pool->get_process(0).pid = 1000000;
    ASSERT_EQ(chosen.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(chosen.get(), 0);
    EXPECT_EQ(pool->get_process(0).requests.load(), 1);
}

class SelectProcessStopping : public ::testing::TestWithParam<bool> {};

// Both cancel and stop_all must wake a select_process that is waiting for a slot and make it
// throw. The short timeout check first shows the call really was waiting.
TEST_P(SelectProcessStopping, GivesUpInsteadOfScanningForEver) {
    const bool by_cancel = GetParam();
    auto pool = table_pool({true}, {{false, true}, {false, false}});
    auto chosen =
        std::async(std::launch::async, [&] { return pool->select_process(application::process_kind_t::any); });
    EXPECT_EQ(chosen.wait_for(50ms), std::future_status::timeout);
    if (by_cancel)
        pool->cancel();
    else
        pool->stop_all();
    ASSERT_EQ(chosen.wait_for(30s), std::future_status::ready);
    EXPECT_THROW(chosen.get(), std::runtime_error);
    // Later requests fail at once as well.
    EXPECT_THROW(pool->select_process(short_kind), std::runtime_error);
}

INSTANTIATE_TEST_SUITE_P(Cases, SelectProcessStopping, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Cancel" : "StopAll"; });

// Lines of the capture that end with the text (the logger adds a prefix).
int lines_ending_with(const log_capture_t& log, const std::string& text) {
    std::istringstream in(log.text());
    int count = 0;
    for (std::string line; std::getline(in, line);)
        if (line.size() >= text.size() && line.compare(line.size() - text.size(), text.size(), text) == 0) ++count;
    return count;
}

// Two selections raise slot 0's counter to 2, and two releases bring it back to 0 without logging.
// The third release finds 0, leaves it there and logs exactly one error.
TEST(ReleaseTask, CountsDownAndNeverBelowZero) {
    auto pool = table_pool({true}, {{true, true}, {false, false}});
    log_capture_t log;
    ASSERT_EQ(pool->select_process(application::process_kind_t::any), 0);
    ASSERT_EQ(pool->select_process(application::process_kind_t::any), 0);
    pool->release_task(0);
    pool->release_task(0);
    EXPECT_EQ(pool->get_process(0).requests.load(), 0);
    EXPECT_EQ(lines_ending_with(log, "Incorrect computation task counter"), 0);
    pool->release_task(0);
    EXPECT_EQ(pool->get_process(0).requests.load(), 0);
    EXPECT_EQ(lines_ending_with(log, "[ERR] [SERVER]:  Incorrect computation task counter"), 1);
}

// --- Bus targets ------------------------------------------------------------

struct targets_case_t {
    const char* name;
    // Takes only slots whose active flag is set; otherwise any running slot qualifies.
    bool only_active;
    // Also counts the message in blocking_events, and release_targets must be told the same to
    // undo it.
    bool blocking;
    // Restricts targets to slots 2*pair and 2*pair+1; -1 means every pair.
    int pair;
    // Empty accepts any handler. Otherwise it must equal the pool's "h", or no slot is taken.
    std::string handler_filter;
    // The sender's slot is skipped only when this handler name is "h" and sender_index equals the
    // slot's index, as the two SenderOf rows show.
    std::string sender_handler;
    int sender_index;
    std::vector<int> expected;
};

void PrintTo(const targets_case_t& c, std::ostream* out) { *out << c.name; }

class CollectTargetsTable : public ::testing::TestWithParam<targets_case_t> {};

// Slots 0 (active), 1 (running, inactive), 2 (active), 3 (stopped).
TEST_P(CollectTargetsTable, AppendsAndCountsTheWorkersAMessageMustReach) {
    const auto& c = GetParam();
    auto pool = table_pool({true, true}, {{true, true}, {true, false}, {true, true}, {false, false}});
    // A prior entry shows that collect_targets appends after what the vector holds and leaves that
    // entry unchanged.
    std::vector<process_address_t> targets{{link_kind_t::incoming, "", -1, "peer"}};
    pool->collect_targets(targets, c.only_active, c.blocking, c.pair, c.handler_filter, c.sender_handler,
                          c.sender_index);

    ASSERT_EQ(targets.size(), c.expected.size() + 1);
    EXPECT_EQ(targets[0], (process_address_t{link_kind_t::incoming, "", -1, "peer"}));
    for (size_t n = 0; n < c.expected.size(); ++n)
        EXPECT_EQ(targets[n + 1], (process_address_t{link_kind_t::worker, "h", c.expected[n], "main"}));
    // Each appended slot gets one message, plus one blocking event when blocking, while unlisted
    // slots stay at 0.
    for (int i = 0; i < 4; ++i) {
        bool counted = std::find(c.expected.begin(), c.expected.end(), i) != c.expected.end();
        EXPECT_EQ(pool->get_process(i).messages.load(), counted ? 1 : 0) << "slot " << i;
        EXPECT_EQ(pool->get_process(i).blocking_events.load(), counted && c.blocking ? 1 : 0) << "slot " << i;
    }

    // Capture starts only now, so any counter error seen comes from release_targets undoing what
    // collect_targets counted.
    log_capture_t log;
    pool->release_targets(targets, c.blocking);
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(pool->get_process(i).messages.load(), 0) << "slot " << i;
        EXPECT_EQ(pool->get_process(i).blocking_events.load(), 0) << "slot " << i;
    }
    EXPECT_FALSE(log.contains("Incorrect computation task counter"));
}

// In BlockingCountsTwice, only_active drops slot 1 and sender h #0 drops slot 0, which leaves slot
// 2 with both counters raised. In StoppedSlotOfThePair, pair 1 spans slots 2 and 3, and slot 3 has
// pid 0.
INSTANTIATE_TEST_SUITE_P(
    Cases, CollectTargetsTable,
    ::testing::Values(targets_case_t{"EveryRunningSlot", false, false, -1, "", "", -1, {0, 1, 2}},
                      targets_case_t{"OnlyActive", true, false, -1, "", "", -1, {0, 2}},
                      targets_case_t{"OnePair", false, false, 0, "", "", -1, {0, 1}},
                      targets_case_t{"OwnHandlerFilter", false, false, -1, "h", "", -1, {0, 1, 2}},
                      targets_case_t{"OtherHandlerFilter", false, false, -1, "other", "", -1, {}},
                      targets_case_t{"SenderOfThisHandlerSkipped", false, false, -1, "", "h", 1, {0, 2}},
                      targets_case_t{"SenderOfAnotherHandlerNotSkipped", false, false, -1, "", "x", 1, {0, 1, 2}},
                      targets_case_t{"BlockingCountsTwice", true, true, -1, "", "h", 0, {2}},
                      targets_case_t{"StoppedSlotOfThePair", false, true, 1, "", "", -1, {2}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ReleaseTargets, IgnoresOtherHandlersAndNeverCountsBelowZero) {
    auto pool = table_pool({true}, {{true, true}, {false, false}});
    std::vector<process_address_t> targets;
    pool->collect_targets(targets, true, true, -1, "", "", -1);
    ASSERT_EQ(targets.size(), 1u);

    log_capture_t log;
    // This address names another handler, so it matches no slot of this pool and both counters
    // keep the 1 from the collect above.
    pool->release_targets({{link_kind_t::worker, "other", 0, "main"}}, true);
    EXPECT_EQ(pool->get_process(0).messages.load(), 1);
    EXPECT_EQ(pool->get_process(0).blocking_events.load(), 1);
    EXPECT_FALSE(log.contains("Incorrect"));

    pool->release_targets(targets, true);
    pool->release_targets(targets, true);
    EXPECT_EQ(pool->get_process(0).messages.load(), 0);
    EXPECT_EQ(pool->get_process(0).blocking_events.load(), 0);
    // Both counters found 0 on the second release.
    EXPECT_EQ(lines_ending_with(log, "[ERR] [SERVER]:  Incorrect computation task counter for messages"), 2);

    // A non-blocking release leaves the blocking counter alone.
    pool->collect_targets(targets, true, true, -1, "", "", -1);
    pool->release_targets({{link_kind_t::worker, "h", 0, "main"}}, false);
    EXPECT_EQ(pool->get_process(0).messages.load(), 0);
    EXPECT_EQ(pool->get_process(0).blocking_events.load(), 1);
}

// --- Starting and stopping workers ------------------------------------------

std::string command_line_of(const std::vector<std::string>& args) {
    std::string line = "node ";
    for (const auto& arg : args) line += arg + " ";
    return line;
}

// The lines ready_later.js wrote: its pid, then (ms, answer) per check.
struct check_log_t {
    int pid = 0;
    std::vector<std::pair<long, std::string>> checks;
};

// Reads the pid first, then (ms, answer) pairs until extraction fails. A missing file yields pid 0
// and no checks.
check_log_t read_check_log(const std::filesystem::path& path) {
    check_log_t log;
    std::ifstream in(path);
    in >> log.pid;
    long ms;
    std::string kind;
    while (in >> ms >> kind) log.checks.emplace_back(ms, kind);
    return log;
}

// Only the active slot is started. Its worker is expected to answer three checks "false", twenty
// "zero" and then "ready", while the reserve's arguments point at a file nothing writes.
TEST(StartProcess, PollsUntilReadyWithAPid) {
    temp_dir_t dir;
    const auto check_file = dir / "checks";
    pool_env_t env;
    env.add_pair("ready_later.js", "ready_later.js", {check_file.string(), "3", "20"},
                 {(dir / "unused").string(), "0", "0"});
    log_capture_t log;
    env.pool->start_all();

    auto checks = read_check_log(check_file);
    // 24 = 3 + 20 + 1: the pool must keep asking through the pid-less answers instead of accepting
    // them.
    ASSERT_EQ(checks.checks.size(), 24u);
    for (int n = 0; n < 3; ++n) EXPECT_EQ(checks.checks[n].second, "false");
    for (int n = 3; n < 23; ++n) EXPECT_EQ(checks.checks[n].second, "zero");
    EXPECT_EQ(checks.checks[23].second, "ready");
    // Not ready: asked again after a pause; ready without a pid: at once.
    for (int n = 0; n < 3; ++n)
        EXPECT_GE(checks.checks[n + 1].first - checks.checks[n].first, 45) << "after check " << n;
    long shortest = 1000;
    for (int n = 3; n < 23; ++n) shortest = std::min(shortest, checks.checks[n + 1].first - checks.checks[n].first);
    EXPECT_LT(shortest, 45);

    // The slot keeps the launcher's pid, and only once ready.
    EXPECT_EQ(env.pool->get_process(0).pid.load(), checks.pid);
    EXPECT_EQ(env.pool->get_process(1).pid.load(), 0);
    // The drawn data port stands in the command line in place of the 0.
    const std::string data_port = std::to_string(env.pool->get_process(0).data_port.load());
    const std::string command_line =
        command_line_of(env.worker_args("ready_later.js", 0, {check_file.string(), "3", "20"}, data_port));
    EXPECT_TRUE(log.contains("Start process: " + command_line));
    EXPECT_TRUE(log.contains("Process started successfully (PID:" + std::to_string(checks.pid) + "): " + command_line));
    EXPECT_FALSE(log.contains("[ERR]"));
}

// This worker never reports ready, so the start time-out of 2 must end the start, remove the
// worker and reset the slot's pid.
TEST(StartProcess, StartTimeoutTerminatesTheWorker) {
    temp_dir_t dir;
    const auto check_file = dir / "checks";
    pool_env_t env;
    const std::vector<std::string> app_args{check_file.string(), "-1", "0"};
    env.add_pair("ready_later.js", "ready_later.js", app_args, app_args, 2, 30);
    const auto start = std::chrono::steady_clock::now();
    try {
        env.pool->start_all();
        FAIL() << "the start did not time out";
    } catch (const std::runtime_error& e) {
        const std::string data_port = std::to_string(env.pool->get_process(0).data_port.load());
        EXPECT_EQ(std::string(e.what()),
                  "The process startup timeout has expired '" +
                      command_line_of(env.worker_args("ready_later.js", 0, app_args, data_port)) + "'");
    }
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_GE(elapsed, 3s);  // one second in the launcher, two of polling
    EXPECT_LT(elapsed, 8s);

    auto checks = read_check_log(check_file);
    ASSERT_GT(checks.pid, 0);
    // At least five checks in the log show that polling went on until the time-out instead of
    // stopping early.
    EXPECT_GE(checks.checks.size(), 5u);
    EXPECT_FALSE(process_running(checks.pid));
    EXPECT_TRUE(process_gone(checks.pid));
    EXPECT_EQ(env.pool->get_process(0).pid.load(), 0);
}

TEST(StartProcess, CancelEndsAStartInProgress) {
    temp_dir_t dir;
    const auto check_file = dir / "checks";
    pool_env_t env;
    const std::vector<std::string> app_args{check_file.string(), "-1", "0"};
    // No start time-out: only the cancel can end this start.
    env.add_pair("ready_later.js", "ready_later.js", app_args, app_args, 0, 30);
    auto started = std::async(std::launch::async, [&] { env.pool->start_all(); });
    // Waiting for two checks makes sure the start has reached its polling before cancel is called.
    ASSERT_TRUE(wait_until([&] { return read_check_log(check_file).checks.size() >= 2; }, 15s));
    env.pool->cancel();
    // Without the cancel this start would never end.
    ASSERT_EQ(started.wait_for(30s), std::future_status::ready);
    EXPECT_THROW(started.get(), std::runtime_error);
    auto checks = read_check_log(check_file);
    EXPECT_TRUE(process_gone(checks.pid));
    EXPECT_EQ(env.pool->get_process(0).pid.load(), 0);
}

TEST(StartProcess, WorkerThatExitsBeforeReadyFailsTheStart) {
    pool_env_t env;
    const int data_port = unused_port();
    const auto args = env.worker_args("hello.js", 0, {}, std::to_string(data_port));
    // The fifth argument goes ahead of the worker arguments on the active slot's command line, as
    // the expected message shows, so node exits with 3 before it is ever ready.
    env.pool->add_process_pair("node", args, env.worker_args("hello.js", 1), {}, {"-e", "process.exit(3)"}, {}, "", "",
                               30, 30, true);
    try {
        env.pool->start_all();
        FAIL() << "the start succeeded";
    } catch (const std::runtime_error& e) {
        std::vector<std::string> all{"-e", "process.exit(3)"};
        all.insert(all.end(), args.begin(), args.end());
        EXPECT_EQ(std::string(e.what()), "Failed to start the process: '" + command_line_of(all) + "'");
    }
    EXPECT_EQ(env.pool->get_process(0).pid.load(), 0);
}

TEST(StartProcess, BadDataPortValueFailsBeforeLaunching) {
    pool_env_t env;
    // "80x" does not parse as a port, so start_all must throw before anything is launched or
    // logged as started.
    env.pool->add_process_pair("node", env.worker_args("hello.js", 0, {}, "80x"), env.worker_args("hello.js", 1), {},
                               {}, {}, "", "", 30, 30, true);
    log_capture_t log;
    EXPECT_THROW(env.pool->start_all(), std::runtime_error);
    EXPECT_FALSE(log.contains("Start process: "));
}

TEST(StartAll, DataPortsConfiguredOrDrawnAndInitSent) {
    pool_env_t env;
    const int fixed_port = unused_port();
    // Pair 0 fixes its data port in its arguments. Pair 1, added by add_pair, gets a port drawn by
    // the pool, which must differ from the fixed one.
    env.pool->add_process_pair("node", env.worker_args("long_live.js", 0, {}, std::to_string(fixed_port)),
                               env.worker_args("long_live.js", 1), {}, {}, {}, "", "", 30, 30, true);
    env.add_pair("long_live.js", "long_live.js");
    env.pool->start_all();

    EXPECT_EQ(env.pool->get_process(0).data_port.load(), fixed_port);
    const int drawn = env.pool->get_process(2).data_port.load();
    EXPECT_GT(drawn, 0);
    EXPECT_NE(drawn, fixed_port);
    // Each active worker got "init_long_live_data" after it was ready.
    EXPECT_EQ(http_get(fixed_port, "/data"), "init h #0");
    EXPECT_EQ(http_get(drawn, "/data"), "init h #2");
    // The reserve slots 1 and 3 are left unstarted by start_all.
    EXPECT_EQ(env.pool->get_process(1).pid.load(), 0);
    EXPECT_EQ(env.pool->get_process(3).pid.load(), 0);
}

TEST(StartAll, FailedInitFailsTheStart) {
    pool_env_t env;
    env.add_pair("fail_init.js", "fail_init.js");
    log_capture_t log;
    // The text is asserted letter for letter, spacing and ')' included, both in the exception and
    // as exactly one error line in the log.
    const std::string text = "Can't process init_long_live__data event for the process index: 0)";
    try {
        env.pool->start_all();
        FAIL() << "the start succeeded";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), text);
    }
    EXPECT_EQ(lines_ending_with(log, "[ERR] [SERVER]:  " + text), 1);
    // The worker itself started and stays until the pool stops.
    const int pid = env.pool->get_process(0).pid.load();
    EXPECT_TRUE(process_running(pid));
    env.pool->stop_all();
    EXPECT_TRUE(process_gone(pid));
}

TEST(StopAll, WorkersLeaveOnTheExitRequestAndNoThreadStays) {
    pool_env_t env;
    env.add_pair("hello.js", "hello.js");
    env.add_pair("hello.js", "hello.js");
    // Counted before start_all, so every thread the pool creates must be gone once stop_all
    // returns.
    const int threads_before = thread_count();
    env.pool->start_all();
    const int pid0 = env.pool->get_process(0).pid.load();
    const int pid2 = env.pool->get_process(2).pid.load();
    ASSERT_TRUE(process_running(pid0));
    ASSERT_TRUE(process_running(pid2));
    EXPECT_EQ(http_get(env.pool->get_process(2).data_port.load(), "/x"), "hello from h #2 at /x\n");

    log_capture_t log;
    const auto start = std::chrono::steady_clock::now();
    env.pool->stop_all();
    // Well inside the 30 s stop time-out: the workers obeyed "zyl_exit".
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    EXPECT_TRUE(process_gone(pid0));
    EXPECT_TRUE(process_gone(pid2));
    EXPECT_EQ(env.pool->get_process(0).pid.load(), 0);
    EXPECT_EQ(env.pool->get_process(2).pid.load(), 0);
    EXPECT_FALSE(log.contains("Invalid process termination"));
    EXPECT_EQ(thread_count(), threads_before);
}

}  // namespace
}  // namespace zyl::test
