#pragma once
// Lets one occurrence through per interval, so a fault that repeats many
// times a second is logged once in a while instead of flooding the log.
// Safe to use from any thread.

#include <atomic>
#include <chrono>
#include <cstdint>

namespace zyl {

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

}  // namespace zyl
