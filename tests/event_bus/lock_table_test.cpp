/*
 * Checks lock_table_t, which holds named locks keyed by handler, event name and key. Each lock has
 * a holder (owner, event_lock_id, counter) and a queue of waiters. The fixture runs table
 * coroutines on an io_context that it drives with poll(), and it registers three requesters first.
 * lock() and unlock() spawn one coroutine each and poll once, so the result shows at once. An
 * outcome_t stays not-done while its lock waits, and a later poll (for instance inside unlock())
 * can complete it.
 */
#include "event_bus/lock_table.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <gtest/gtest.h>

#include <memory>

namespace {

using application::link_kind_t;

namespace asio = boost::asio;
using application::process_address_t;
using application::event_server::lock_table_t;

// The outcome is shared with the coroutine, so it is filled in whenever the wait ends. error holds
// the exception text when the lock fails.
struct outcome_t {
    bool done = false;
    std::string error;
};

class LockTable : public ::testing::Test {
protected:
    asio::io_context ctx;
    // Keeps poll() working after a turn with nothing to do.
    asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(ctx);
    lock_table_t table{ctx};
    const process_address_t a{link_kind_t::worker, "api", 0, "main"};
    const process_address_t b{link_kind_t::worker, "api", 2, "main"};
    // c is an incoming link from server "peer", and that name appears in its lock error.
    const process_address_t c{link_kind_t::incoming, "", -1, "peer"};

    // Only registered requesters may lock. An unregistered one fails, as
    // UnregisteredRequesterFailsEvenWithTheHoldersId shows.
    void SetUp() override {
        table.add_client(a);
        table.add_client(b);
        table.add_client(c);
        ctx.poll();
    }

    // The arguments are captured by value in the coroutine lambda, so the c_str() pointers refer
    // to strings held by the lambda rather than by the caller. The event name is always "ev".
    std::shared_ptr<outcome_t> lock(const process_address_t& owner, const std::string& id, uint16_t counter = 0,
                                    const std::string& key = "k", const std::string& handler = "api") {
        auto out = std::make_shared<outcome_t>();
        asio::co_spawn(
            ctx,
            [this, owner, id, counter, key, handler, out]() -> asio::awaitable<void> {
                try {
                    co_await table.lock(owner, handler.c_str(), "ev", id.c_str(), key.c_str(), counter);
                    out->done = true;
                } catch (const std::exception& e) {
                    out->error = e.what();
                }
            },
            asio::detached);
        // A lock that must wait leaves done false after this poll.
        ctx.poll();
        return out;
    }

    void unlock(const std::string& id, const std::string& key = "k", const std::string& handler = "api") {
        asio::co_spawn(
            ctx,
            [this, id, key, handler]() -> asio::awaitable<void> {
                co_await table.unlock(handler.c_str(), "ev", id.c_str(), key.c_str());
            },
            asio::detached);
        ctx.poll();
    }

    // Returns 0 when nobody holds the lock.
    int counter() {
        auto h = table.holder("api", "ev", "k");
        return h ? h->counter : 0;
    }
};

// A counter of 0 is stored as 1, so a single unlock frees the lock and removes its entry.
TEST_F(LockTable, CounterZeroCountsAsOneAndTheLastUnlockEmptiesTheTable) {
    EXPECT_TRUE(lock(a, "L")->done);
    EXPECT_EQ(counter(), 1);
    unlock("L");
    EXPECT_FALSE(table.holder("api", "ev", "k"));
}

// Each unlock of L lowers the counter: 3, then 2, then 1. Only the third unlock hands the lock to
// waiter M.
TEST_F(LockTable, CounterThreeNeedsThreeUnlocksWhileOthersWait) {
    EXPECT_TRUE(lock(a, "L", 3)->done);
    auto waiter = lock(b, "M");
    EXPECT_FALSE(waiter->done);
    unlock("L");
    unlock("L");
    EXPECT_EQ(counter(), 1);
    EXPECT_FALSE(waiter->done);
    unlock("L");
    EXPECT_TRUE(waiter->done);
    EXPECT_EQ(table.holder("api", "ev", "k")->event_lock_id, "M");
}

// b passes at once because it gives the holder's id L. The holder stays a, and the counter stays 2
// rather than becoming 9.
TEST_F(LockTable, HoldersLockIdPassesAtOnceAndChangesNothing) {
    EXPECT_TRUE(lock(a, "L", 2)->done);
    EXPECT_TRUE(lock(b, "L", 9)->done);
    auto holder = table.holder("api", "ev", "k");
    EXPECT_EQ(holder->owner, a);
    EXPECT_EQ(holder->counter, 2);
    // The same requester under another id waits like anybody else.
    EXPECT_FALSE(lock(a, "other")->done);
}

// Index 8 was never added, so the error names its server, main, even though it gives the holder's
// id.
TEST_F(LockTable, UnregisteredRequesterFailsEvenWithTheHoldersId) {
    EXPECT_TRUE(lock(a, "L")->done);
    process_address_t stranger{link_kind_t::worker, "api", 8, "main"};
    EXPECT_EQ(lock(stranger, "L")->error,
              "Failed to lock 'ev' event because there is no connection to the 'main' server");
}

// An unlock by a waiter's id, or by the right id under another key or handler, leaves L's counter
// at 1.
TEST_F(LockTable, UnlocksOfOtherIdsOrNamesChangeNothing) {
    EXPECT_TRUE(lock(a, "L")->done);
    auto waiter = lock(b, "M");
    unlock("M");
    unlock("L", "other-key");
    unlock("L", "k", "other-handler");
    EXPECT_EQ(counter(), 1);
    EXPECT_FALSE(waiter->done);
}

// Handler "" and key "k2" each make a separate lock, so all three locks are taken at once.
TEST_F(LockTable, NamesThatDifferInAnyPartAreIndependent) {
    EXPECT_TRUE(lock(a, "L", 0, "k", "api")->done);
    EXPECT_TRUE(lock(b, "M", 0, "k", "")->done);
    EXPECT_TRUE(lock(b, "M", 0, "k2", "api")->done);
}

// Removing c fails its wait with an error naming 'peer'. Removing a drops its lock entirely, even
// with counter 3, and b takes it with counter 1.
TEST_F(LockTable, RemovedOwnerGivesBackWholeLocksAndItsWaitersFail) {
    EXPECT_TRUE(lock(a, "L", 3)->done);
    auto waiting_b = lock(b, "M");
    auto waiting_c = lock(c, "N");
    table.remove_client(c);
    ctx.poll();
    EXPECT_EQ(waiting_c->error, "Failed to lock 'ev' event because there is no connection to the 'peer' server");
    table.remove_client(a);
    ctx.poll();
    EXPECT_TRUE(waiting_b->done);
    EXPECT_EQ(table.holder("api", "ev", "k")->owner, b);
    EXPECT_EQ(counter(), 1);
}

TEST_F(LockTable, WaitersAreServedFirstComeFirstServed) {
    EXPECT_TRUE(lock(a, "L")->done);
    auto first = lock(b, "M");
    auto second = lock(c, "N");
    // The release and a newcomer land in the same turn: the newcomer queues.
    asio::co_spawn(
        ctx, [this]() -> asio::awaitable<void> { co_await table.unlock("api", "ev", "L", "k"); }, asio::detached);
    auto newcomer = lock(a, "P");
    EXPECT_TRUE(first->done);
    EXPECT_FALSE(second->done);
    EXPECT_FALSE(newcomer->done);
    unlock("M");
    EXPECT_TRUE(second->done);
    EXPECT_FALSE(newcomer->done);
    unlock("N");
    EXPECT_TRUE(newcomer->done);
}

// When L is released, the lock passes to M. Both waiters that give id M pass together, and only N
// is left in the queue.
TEST_F(LockTable, WaitersWithTheNewHoldersIdPassTogether) {
    EXPECT_TRUE(lock(a, "L")->done);
    auto m1 = lock(b, "M");
    auto n = lock(c, "N");
    auto m2 = lock(a, "M");
    unlock("L");
    EXPECT_TRUE(m1->done);
    EXPECT_TRUE(m2->done);
    EXPECT_FALSE(n->done);
    EXPECT_EQ(table.waiting("api", "ev", "k"), 1u);
}

}  // namespace
