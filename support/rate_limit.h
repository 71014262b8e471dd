#pragma once
// Limits on how often a repeated line is logged, so that a fault that repeats
// many times a second, or a flood set off by someone outside, is said once in
// a while instead of flooding the log.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <utility>

namespace zyl {

// Lets one occurrence through per interval. Safe to use from any thread.
class rate_limit_t {
public:
    explicit rate_limit_t(std::chrono::steady_clock::duration interval) : interval(interval.count()) {}

    // True for the first call and then for the first call at least one
    // interval after the last one that was let through.
    bool allow() {
        const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
        auto due = next.load(std::memory_order_relaxed);
        while (now >= due) {
            if (next.compare_exchange_weak(due, now + interval, std::memory_order_relaxed)) return true;
        }
        return false;
    }

private:
    const std::chrono::steady_clock::rep interval;
    std::atomic<std::chrono::steady_clock::rep> next{std::chrono::steady_clock::rep{0}};
};

// Lets the first `burst` occurrences of each interval through and counts the
// others, so that a few occurrences are each said in full and a flood is said
// as a count. An interval starts with the first occurrence after the last
// one ended. For one thread.
class burst_limit_t {
public:
    using clock = std::chrono::steady_clock;

    burst_limit_t(std::size_t burst, clock::duration interval) : burst(burst), interval(interval) {}

    // True when this occurrence may be said; false when it was counted.
    bool allow() {
        const auto now = clock::now();
        if (now >= end) {
            end = now + interval;
            said = 0;
        }
        if (said < burst) {
            ++said;
            return true;
        }
        ++held;
        return false;
    }

    // Occurrences counted and not yet taken. The first one (1 after a take)
    // is the moment to plan saying the count at interval_end().
    std::size_t held_back() const { return held; }
    std::size_t take_held_back() { return std::exchange(held, 0); }
    clock::time_point interval_end() const { return end; }

private:
    const std::size_t burst;
    const clock::duration interval;
    clock::time_point end{};
    std::size_t said = 0;
    std::size_t held = 0;
};

}  // namespace zyl
