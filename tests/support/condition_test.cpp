#include "support/condition.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <gtest/gtest.h>

#include "test_support.h"

#include <thread>

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

struct guarded_t {
    std::recursive_mutex mutex;
    zyl::condition_t condition;
    explicit guarded_t(asio::io_context& ctx) : condition(ctx) {}
};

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
    ctx.poll();
    EXPECT_EQ(g.condition.waiting_coroutines(), 2u);
    EXPECT_TRUE(order.empty());

    {
        std::unique_lock lock(g.mutex);
        g.condition.notify_all();
    }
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
    std::vector<int> order;
    std::vector<bool> held;
    asio::co_spawn(ctx, waiter(g, order, 1, held), asio::detached);
    ctx.poll();

    std::atomic<bool> released{false};
    std::thread notifier([&] {
        std::unique_lock lock(g.mutex);
        g.condition.notify_all();
        std::this_thread::sleep_for(100ms);
        released = true;
    });
    auto work = asio::make_work_guard(ctx);
    std::thread bus([&] { ctx.run_for(2s); });
    notifier.join();
    // The waiter writes `order` holding the mutex; so is it read here.
    ASSERT_TRUE(zyl::test::wait_until(
        [&] {
            std::lock_guard lock(g.mutex);
            return order.size() == 1;
        },
        2s));
    EXPECT_TRUE(released.load());
    work.reset();
    ctx.stop();
    bus.join();
}

TEST(ThreadWait, TimesOutOrWakesOnNotify) {
    asio::io_context ctx;
    guarded_t g(ctx);
    {
        std::unique_lock lock(g.mutex);
        auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(g.condition.wait_for(lock, 200ms), std::cv_status::timeout);
        EXPECT_GE(std::chrono::steady_clock::now() - start, 190ms);
    }
    std::atomic<bool> done{false};
    std::cv_status status = std::cv_status::timeout;
    std::thread t([&] {
        std::unique_lock lock(g.mutex);
        while (!done) status = g.condition.wait_for(lock, std::chrono::seconds(2));
    });
    std::this_thread::sleep_for(50ms);
    {
        std::unique_lock lock(g.mutex);
        done = true;
        g.condition.notify_all();
    }
    t.join();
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
    std::thread bus([&] { ctx.run(); });
    auto bus_id = bus.get_id();
    bus.join();
    EXPECT_GE(slept, 100ms);
    EXPECT_EQ(resumed_on, bus_id);
}

}  // namespace
