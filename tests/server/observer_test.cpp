#include "server/subprocesses.h"

#include "pool_fixture.h"
#include "support/launcher.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <sstream>
#include <thread>

using application::process_address_t;
using application::subprocess_t;
using namespace std::chrono_literals;

namespace zyl::test {
namespace {

// The observer's first check comes 5 s after the start, a switch takes the
// reserve's start (over a second) on top.
constexpr auto switch_wait = 25s;

bool switched_to_reserve(application::subprocesses_t& pool, int active, int reserve) {
    return pool.get_process(reserve).active.load() && pool.get_process(reserve).pid.load() != 0 &&
           !pool.get_process(active).active.load();
}

int count_lines_containing(const log_capture_t& log, const std::string& text, const std::string& also = "") {
    std::istringstream in(log.text());
    int count = 0;
    for (std::string line; std::getline(in, line);)
        if (line.find(text) != std::string::npos && line.find(also) != std::string::npos) ++count;
    return count;
}

TEST(Observer, DeadWorkerIsReplacedByItsReserve) {
    pool_env_t env;
    env.add_pair("hello.js", "hello.js");
    log_capture_t log;
    env.pool->start_all();
    subprocess_t& old_slot = env.pool->get_process(0);
    subprocess_t& new_slot = env.pool->get_process(1);
    const int old_pid = old_slot.pid.load();
    ASSERT_EQ(env.pool->select_process(application::process_kind_t::any), 0);
    env.pool->release_task(0);

    // Once the observer looks about every second, a death is seen within
    // one look and the reserve's start begins. Only that much is timed: the
    // start itself takes what the machine gives it.
    ASSERT_TRUE(log.wait_for("Process memory size  (PID:" + std::to_string(old_pid) + ")", switch_wait));
    const auto killed = std::chrono::steady_clock::now();
    ASSERT_EQ(::kill(old_pid, SIGKILL), 0);
    ASSERT_TRUE(wait_until([&] { return count_lines_containing(log, "Start process: node") == 2; }, switch_wait));
    EXPECT_LT(std::chrono::steady_clock::now() - killed, 5s);
    EXPECT_EQ(count_lines_containing(log, "Start process: node", "--process-index 1 "), 1) << log.text();
    ASSERT_TRUE(wait_until([&] { return switched_to_reserve(*env.pool, 0, 1); }, switch_wait));

    // New requests go to the reserve, which serves them on its own port.
    EXPECT_EQ(env.pool->select_process(application::process_kind_t::any), 1);
    env.pool->release_task(1);
    EXPECT_EQ(http_get(new_slot.data_port.load(), "/after"), "hello from h #1 at /after\n");
    // The dead worker had nothing to hand over; the reserve was initialised.
    EXPECT_TRUE(log.contains("Can't process get_long_live__data event for the process index: 0)"));
    EXPECT_FALSE(log.contains("init_long_live__data"));
    ASSERT_TRUE(wait_until([&] { return old_slot.pid.load() == 0; }, switch_wait));
    EXPECT_TRUE(process_gone(old_pid));
}

// Out of descriptors, the worker's memory cannot be read; that says nothing
// about its life, so it stays, and the failure is logged once, not every
// second.
TEST(Observer, UnreadableMemoryLeavesAHealthyWorkerInPlace) {
#if defined(__SANITIZE_ADDRESS__)
    // The sanitizer runtime checks types through descriptors of its own,
    // which this test takes away.
    GTEST_SKIP() << "needs the descriptors that the address sanitizer uses";
#endif
    pool_env_t env;
    env.add_pair("hello.js", "hello.js");
    log_capture_t log;
    env.pool->start_all();
    const int pid = env.pool->get_process(0).pid.load();
    ASSERT_TRUE(log.wait_for("Process memory size  (PID:" + std::to_string(pid) + ")", switch_wait)) << log.text();

    const std::string warning = "Can't read the memory size of the process (PID:" + std::to_string(pid) + ")";
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    std::vector<int> hogs;
    bool warned = false;
    {
        rlimit low = saved;
        low.rlim_cur = 256;
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
        for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) hogs.push_back(fd);
        warned = log.wait_for(warning, switch_wait);
        // Not saying it every second is the behaviour here: the observer
        // gets a few more looks without descriptors.
        if (warned) std::this_thread::sleep_for(2500ms);
        for (int fd : hogs) ::close(fd);
        ::setrlimit(RLIMIT_NOFILE, &saved);
    }
    ASSERT_TRUE(warned) << log.text();
    EXPECT_EQ(count_lines_containing(log, warning), 1) << log.text();
    // Nor do a few looks with the memory readable again change anything.
    std::this_thread::sleep_for(2500ms);
    EXPECT_TRUE(env.pool->get_process(0).active.load());
    EXPECT_EQ(env.pool->get_process(0).pid.load(), pid);
    EXPECT_EQ(env.pool->get_process(1).pid.load(), 0);
    EXPECT_EQ(count_lines_containing(log, "Start process: node"), 1) << log.text();
    EXPECT_FALSE(log.contains("Observer failed")) << log.text();
}

TEST(Observer, RestartHandsTheLongLivedDataOverByteForByte) {
    const std::string data = R"(päyload-"quoted"-\back\slash-✓-{"json":[1,2.5,null]}-end)";
    pool_env_t env;
    env.add_pair("long_live.js", "long_live.js", {data}, {});
    const int threads_before = thread_count();
    log_capture_t log;
    env.pool->start_all();
    subprocess_t& old_slot = env.pool->get_process(0);
    subprocess_t& new_slot = env.pool->get_process(1);
    const int old_pid = old_slot.pid.load();
    ASSERT_EQ(http_get(old_slot.data_port.load(), "/data"), data);

    // A healthy worker without limits is left alone.
    ASSERT_TRUE(log.wait_for("Process memory size  (PID:" + std::to_string(old_pid) + ") ", switch_wait));
    std::this_thread::sleep_for(1200ms);
    EXPECT_TRUE(old_slot.active.load());
    EXPECT_EQ(new_slot.pid.load(), 0);

    env.pool->request_restart();
    ASSERT_TRUE(wait_until([&] { return switched_to_reserve(*env.pool, 0, 1); }, switch_wait));
    EXPECT_EQ(http_get(new_slot.data_port.load(), "/data"), data);
    const int new_pid = new_slot.pid.load();
    ASSERT_TRUE(wait_until([&] { return old_slot.pid.load() == 0; }, 15s));
    EXPECT_TRUE(process_gone(old_pid));
    EXPECT_FALSE(log.contains("[ERR]"));
    EXPECT_EQ(count_lines_containing(log, "Process memory size  (PID:"), 1);

    // Nothing of the pool outlives stop_all: no worker, no observer, no
    // exit-request thread.
    env.pool->stop_all();
    EXPECT_TRUE(process_gone(new_pid));
    EXPECT_EQ(thread_count(), threads_before);
}

TEST(Observer, RestartAskedByAWorkerOverTheBus) {
    pool_env_t env;
    env.add_pair("bus_client.js", "bus_client.js");
    env.pool->start_all();
    const std::string answer = http_get(env.pool->get_process(0).data_port.load(), "/restart?handler=h&cause=because");
    EXPECT_EQ(answer.find("error"), std::string::npos) << answer;
    ASSERT_EQ(env.host.restarts().size(), 1u);
    EXPECT_EQ(env.host.restarts()[0], (std::pair<std::string, std::string>{"h", "because"}));
    ASSERT_TRUE(wait_until([&] { return switched_to_reserve(*env.pool, 0, 1); }, switch_wait));
    EXPECT_TRUE(process_running(env.pool->get_process(1).pid.load()));
}

struct memory_case_t {
    const char* name;
    int max_memory;
    int max_memory_long_request;
    bool short_requests;
};

void PrintTo(const memory_case_t& c, std::ostream* out) { *out << c.name; }

class ObserverMemory : public ::testing::TestWithParam<memory_case_t> {};

TEST_P(ObserverMemory, WorkerAboveItsLimitIsSwitched) {
    const auto& c = GetParam();
    pool_env_t env(c.max_memory, c.max_memory_long_request);
    // The active one takes 40 MB a second up to 150 MB; the reserve stays small.
    env.add_pair("grow.js", "grow.js", {"40", "150"}, {"1", "1"}, 30, 30, c.short_requests);
    log_capture_t log;
    env.pool->start_all();
    const int old_pid = env.pool->get_process(0).pid.load();
    ASSERT_TRUE(wait_until([&] { return switched_to_reserve(*env.pool, 0, 1); }, switch_wait));
    ASSERT_TRUE(wait_until([&] { return env.pool->get_process(0).pid.load() == 0; }, 15s));
    EXPECT_TRUE(process_gone(old_pid));
    EXPECT_FALSE(log.contains("[ERR]"));
}

INSTANTIATE_TEST_SUITE_P(Cases, ObserverMemory,
                         ::testing::Values(memory_case_t{"ShortRequestLimit", 100, 0, true},
                                           memory_case_t{"LongRequestLimit", 0, 100, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Observer, FailedGetMakesTheReserveInitialise) {
    pool_env_t env;
    env.add_pair("fail_get.js", "long_live.js");
    log_capture_t log;
    env.pool->start_all();
    env.pool->request_restart();
    ASSERT_TRUE(wait_until([&] { return switched_to_reserve(*env.pool, 0, 1); }, switch_wait));
    EXPECT_EQ(count_lines_containing(log,
                                     "[ERR] [SERVER]:  Can't process get_long_live__data event for the "
                                     "process index: 0)"),
              1);
    EXPECT_FALSE(log.contains("init_long_live__data"));
    EXPECT_EQ(http_get(env.pool->get_process(1).data_port.load(), "/data"), "init h #1");
}

TEST(Observer, ReserveThatCannotStartIsRetriedWhileTheActiveKeepsServing) {
    pool_env_t env;
    env.pool->add_process_pair("node", env.worker_args("hello.js", 0), env.worker_args("hello.js", 1), {}, {},
                               {"-e", "process.exit(3)"}, "", "", 30, 30, true);
    env.pool->start_all();
    log_capture_t log;
    env.pool->request_restart();
    const std::string failure =
        "[ERR] [SERVER]:  Observer failed:Failed to start the process: 'node -e process.exit(3) ";
    ASSERT_TRUE(log.wait_for(failure, switch_wait));
    // The restart flag is spent, but the failure itself asks for another try.
    ASSERT_TRUE(wait_until([&] { return count_lines_containing(log, failure) >= 2; }, switch_wait));
    EXPECT_TRUE(env.pool->get_process(0).active.load());
    EXPECT_FALSE(env.pool->get_process(1).active.load());
    EXPECT_EQ(env.pool->get_process(1).pid.load(), 0);
    EXPECT_EQ(http_get(env.pool->get_process(0).data_port.load(), "/still"), "hello from h #0 at /still\n");
}

TEST(Observer, OldWorkerThatIgnoresTheExitIsTerminated) {
    pool_env_t env;
    env.add_pair("ignore_exit.js", "ignore_exit.js", {}, {}, 30, 1);
    env.pool->start_all();
    const int old_pid = env.pool->get_process(0).pid.load();
    {
        log_capture_t log;
        env.pool->request_restart();
        ASSERT_TRUE(wait_until([&] { return switched_to_reserve(*env.pool, 0, 1); }, switch_wait));
        ASSERT_TRUE(
            log.wait_for("[ERR] [SERVER]:  Invalid process termination: Process termination timeout "
                         "exceeded [PID:" +
                             std::to_string(old_pid) + "]",
                         switch_wait));
        ASSERT_TRUE(wait_until([&] { return env.pool->get_process(0).pid.load() == 0; }, switch_wait));
        EXPECT_TRUE(process_gone(old_pid));
    }

    // The final stop is quiet about the same termination.
    const int new_pid = env.pool->get_process(1).pid.load();
    ASSERT_TRUE(process_running(new_pid));
    log_capture_t log;
    const auto start = std::chrono::steady_clock::now();
    env.pool->stop_all();
    EXPECT_GE(std::chrono::steady_clock::now() - start, 1s);
    EXPECT_FALSE(log.contains("Invalid process termination"));
    EXPECT_TRUE(process_gone(new_pid));
}

// A switch hands the data over only when no blocking event is in flight in
// the pool; meanwhile the old process keeps its work.
class ObserverBlockingEvents : public ::testing::Test {
protected:
    void SetUp() override {
        env.add_pair("hello.js", "hello.js");
        env.pool->start_all();
        env.pool->collect_targets(targets, true, true, -1, "", "", -1);
        ASSERT_EQ(targets.size(), 1u);
        env.pool->request_restart();
        // The reserve runs: the switch now waits for the blocking event.
        ASSERT_TRUE(wait_until([&] { return env.pool->get_process(1).pid.load() != 0; }, switch_wait));
        std::this_thread::sleep_for(300ms);
        ASSERT_TRUE(env.pool->get_process(0).active.load());
        ASSERT_FALSE(env.pool->get_process(1).active.load());
    }

    pool_env_t env;
    std::vector<process_address_t> targets;
};

TEST_F(ObserverBlockingEvents, SwitchGoesOnOnceTheyAreReleased) {
    env.pool->release_targets(targets, true);
    EXPECT_TRUE(wait_until([&] { return switched_to_reserve(*env.pool, 0, 1); }, switch_wait));
}

TEST_F(ObserverBlockingEvents, StopWhileWaitingGivesThePauseBack) {
    const int reserve_pid = env.pool->get_process(1).pid.load();
    auto stopped = std::async(std::launch::async, [&] { env.pool->stop_all(); });
    ASSERT_EQ(stopped.wait_for(15s), std::future_status::ready);
    EXPECT_TRUE(process_gone(reserve_pid));

    // A pause left held would block this for ever.
    auto done = std::make_shared<std::promise<void>>();
    auto paused = done->get_future();
    auto bus = env.bus;
    std::thread([bus, done] {
        bus->pause_events();
        bus->clear_pause();
        bus->resume_events();
        done->set_value();
    }).detach();
    EXPECT_EQ(paused.wait_for(15s), std::future_status::ready);
}

// A blocking event that waits for its event lock when a switch begins is
// either awaited by the switch, so the old worker has seen it before it hands
// its data over, or it reaches the new worker: never the old one after the
// hand-over. The old worker frees the lock as it is asked for its data, so a
// switch that did not wait for the event would send it there afterwards.
TEST(Observer, SwitchWaitsForABlockingEventThatWaitsForItsLock) {
    pool_env_t env;
    env.add_pair("lock_holder.js", "lock_holder.js");
    env.pool->start_all();
    subprocess_t& old_slot = env.pool->get_process(0);
    subprocess_t& new_slot = env.pool->get_process(1);
    ASSERT_EQ(http_get(old_slot.data_port.load(), "/send"), "sent");

    env.pool->request_restart();
    ASSERT_TRUE(wait_until([&] { return new_slot.pid.load() != 0; }, switch_wait));
    // A switch that waits for the event waits for the lock as well: free it
    // once the switch had time to go on without the event.
    if (!wait_until([&] { return switched_to_reserve(*env.pool, 0, 1); }, 3s)) {
        EXPECT_EQ(http_get(old_slot.data_port.load(), "/release"), "released");
    }
    ASSERT_TRUE(wait_until([&] { return switched_to_reserve(*env.pool, 0, 1); }, switch_wait));
    EXPECT_EQ(http_get(new_slot.data_port.load(), "/data"), R"(["second"])");
}

}  // namespace
}  // namespace zyl::test
