#include "support/rate_limit.h"

#include "test_support.h"

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;

// The first occurrences of an interval pass, the rest are counted once each
// until taken, and the next interval lets the first ones pass again.
TEST(BurstLimit, LetsTheFirstOfEachIntervalThroughAndCountsTheRest) {
    // Long enough that no stall of a busy machine ends an interval early.
    zyl::burst_limit_t limit(3, 2s);
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(limit.allow()) << i;
    EXPECT_FALSE(limit.allow());
    EXPECT_EQ(limit.held_back(), 1u);
    EXPECT_FALSE(limit.allow());
    EXPECT_EQ(limit.take_held_back(), 2u);
    EXPECT_EQ(limit.held_back(), 0u);

    const auto first_end = limit.interval_end();
    ASSERT_TRUE(zyl::test::wait_until([&] { return std::chrono::steady_clock::now() >= first_end; }, 10s));
    EXPECT_TRUE(limit.allow());
    EXPECT_GT(limit.interval_end(), first_end);
    EXPECT_TRUE(limit.allow());
    EXPECT_TRUE(limit.allow());
    EXPECT_FALSE(limit.allow());
    // A count not taken before the interval ended is kept, never lost.
    ASSERT_TRUE(zyl::test::wait_until([&] { return std::chrono::steady_clock::now() >= limit.interval_end(); }, 10s));
    for (int i = 0; i < 4; ++i) limit.allow();
    EXPECT_EQ(limit.take_held_back(), 2u);
}

}  // namespace
