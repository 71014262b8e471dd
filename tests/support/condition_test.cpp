/*
 * Exercises a condition variable that both coroutines on an io_context and plain threads wait on
 * under a caller-held mutex, plus co_sleep. Coroutines wait with co_wait and are resumed through
 * the context, so each test drives it with poll or run. The tests expect waiters to resume in the
 * order they waited and to hold the mutex again. They also expect a resumption to wait until the
 * notifier has let the mutex go, and a notify to reach only those already waiting.
 */
#include "support/condition.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <gtest/gtest.h>

#include "test_support.h"

#include <thread>

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// A mutex and the condition that waits under it; the condition is bound to the context its
// coroutine waiters are resumed on.
struct guarded_t {
    std::recursive_mutex mutex;
    zyl::condition_t condition;
    explicit guarded_t(asio::io_context& ctx) : condition(ctx) {}
};

// Once resumed, records whether the lock is held again and then the waiter's id, so a test can
// check both the relock and the order.
asio::awaitable<void> waiter(guarded_t& g, std::vector<int>& order, int id, std::vector<bool>& held) {
    std::unique_lock lock(g.mutex);
    co_await g.condition.co_wait(lock, asio::use_awaitable);
    held.push_back(lock.owns_lock());
    order.push_back(id);
}

TEST(CoroutineCondition, WaitersResumeInOrderWithTheLockHeld) {
    asio::io_context ctx;
    guarded_t g(ctx);
    std::vector<int> order;
    std::vector<bool> held;
    asio::co_spawn(ctx, waiter(g, order, 1, held), asio::detached);
    asio::co_spawn(ctx, waiter(g, order, 2, held), asio::detached);
    // poll runs both coroutines up to their wait without blocking; neither can finish before a
    // notify.
    ctx.poll();
    EXPECT_EQ(g.condition.waiting_coroutines(), 2u);
    EXPECT_TRUE(order.empty());

    {
        std::unique_lock lock(g.mutex);
        g.condition.notify_all();
    }
    // Only now are the resumptions run, on this thread, in the order the coroutines began waiting.
    ctx.poll();
    EXPECT_EQ(order, (std::vector<int>{1, 2}));
    EXPECT_EQ(held, (std::vector<bool>{true, true}));
}

TEST(CoroutineCondition, NotifyReachesOnlyThoseAlreadyWaiting) {
    asio::io_context ctx;
    guarded_t g(ctx);
    {
        std::unique_lock lock(g.mutex);
        g.condition.notify_all();  // nobody waits: nothing happens
    }
    std::vector<int> order;
    std::vector<bool> held;
    asio::co_spawn(ctx, waiter(g, order, 7, held), asio::detached);
    ctx.poll();
    EXPECT_TRUE(order.empty());
    std::unique_lock lock(g.mutex);
    g.condition.notify_all();
    lock.unlock();
    ctx.poll();
    EXPECT_EQ(order, std::vector<int>{7});
}

TEST(CoroutineCondition, NotifierOnAnotherThreadHoldsTheWaiterBackUntilItUnlocks) {
    asio::io_context ctx;
    guarded_t g(ctx);
    // Set by the notifier just before it unlocks; the waiter notes what it
    // finds once it has the mutex again. Both are read holding the mutex.
    bool released = false;
    std::vector<bool> released_when_resumed;
    asio::co_spawn(
        ctx,
        [&]() -> asio::awaitable<void> {
            std::unique_lock lock(g.mutex);
            co_await g.condition.co_wait(lock, asio::use_awaitable);
            released_when_resumed.push_back(released);
        },
        asio::detached);
    ctx.poll();
    ASSERT_EQ(g.condition.waiting_coroutines(), 1u);

    // Keeps run from returning while no handler is queued, so the bus thread stays to resume the
    // waiter; the reset and stop below let it return for the join.
    auto work = asio::make_work_guard(ctx);
    std::thread bus([&] { ctx.run(); });
    std::thread notifier([&] {
        std::unique_lock lock(g.mutex);
        g.condition.notify_all();
        // Room for the bus thread to try to resume the waiter meanwhile.
        std::this_thread::sleep_for(100ms);
        released = true;
    });
    notifier.join();
    const bool resumed = zyl::test::wait_until(
        [&] {
            std::lock_guard lock(g.mutex);
            return !released_when_resumed.empty();
        },
        30s);
    work.reset();
    ctx.stop();
    bus.join();
    ASSERT_TRUE(resumed);
    // The waiter found released true, so its resumption waited for the notifier's unlock even
    // though the bus thread was free to run it during the sleep.
    EXPECT_EQ(released_when_resumed, std::vector<bool>{true});
}

TEST(ThreadWait, TimesOutOrWakesOnNotify) {
    asio::io_context ctx;
    guarded_t g(ctx);
    {
        std::unique_lock lock(g.mutex);
        auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(g.condition.wait_for(lock, 200ms), std::cv_status::timeout);
        // wait_for must have waited about the whole 200 ms; up to 10 ms short is accepted.
        EXPECT_GE(std::chrono::steady_clock::now() - start, 190ms);
    }
    // The thread says it waits while it holds the mutex, and only the wait
    // lets the mutex go: whoever takes the mutex after the word finds the
    // thread waiting, so the notify below cannot come before the wait.
    bool waiting = false;
    bool done = false;
    std::cv_status status = std::cv_status::timeout;
    std::thread t([&] {
        std::unique_lock lock(g.mutex);
        waiting = true;
        while (!done) status = g.condition.wait_for(lock, std::chrono::seconds(60));
    });
    const bool seen_waiting = zyl::test::wait_until(
        [&] {
            std::lock_guard lock(g.mutex);
            return waiting;
        },
        30s);
    {
        std::unique_lock lock(g.mutex);
        done = true;
        g.condition.notify_all();
    }
    t.join();
    ASSERT_TRUE(seen_waiting);
    // no_timeout shows that the notify, not the 60 s limit, ended the wait that saw done set.
    EXPECT_EQ(status, std::cv_status::no_timeout);
}

TEST(CoSleep, ResumesAfterTheDurationOnTheContextThread) {
    asio::io_context ctx;
    std::thread::id resumed_on;
    std::chrono::steady_clock::duration slept{};
    asio::co_spawn(
        ctx,
        [&]() -> asio::awaitable<void> {
            auto start = std::chrono::steady_clock::now();
            co_await zyl::co_sleep(ctx, 100ms);
            slept = std::chrono::steady_clock::now() - start;
            resumed_on = std::this_thread::get_id();
        },
        asio::detached);
    // run returns once the sleeping coroutine finishes, as it is the only work, so the join waits
    // out the whole sleep.
    std::thread bus([&] { ctx.run(); });
    auto bus_id = bus.get_id();
    bus.join();
    EXPECT_GE(slept, 100ms);
    EXPECT_EQ(resumed_on, bus_id);
}

}  // namespace
