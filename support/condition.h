#pragma once
// A condition that bus coroutines and ordinary threads can wait on together.
//
// Coroutines wait with co_wait without blocking the bus thread; threads wait
// with wait_for and a time-out. One notify_all wakes both kinds. Everybody who
// waits or notifies holds the same recursive mutex (exactly once) while doing
// so. A resumed coroutine continues on the I/O context's thread with its lock
// held again; waiters are resumed in the order in which they began to wait.

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace zyl {

struct handler_info_t {
    std::function<void()> relock;
    std::function<void()> resume;
};

class condition_t {
public:
    explicit condition_t(boost::asio::io_context& ctx) : ctx(ctx) {}
    condition_t(const condition_t&) = delete;
    condition_t& operator=(const condition_t&) = delete;

    // co_await cond.co_wait(lock, use_awaitable): suspends until the next
    // notify_all; returns with the lock held again. The caller holds the lock.
    template <typename Token>
    auto co_wait(std::unique_lock<std::recursive_mutex>& lock, Token&& token) {
        return boost::asio::async_initiate<Token, void()>(
            [this, &lock](auto handler) {
                auto shared = std::make_shared<decltype(handler)>(std::move(handler));
                _co_wait(lock, [shared] { std::move(*shared)(); });
            },
            token);
    }

    // Waits on another thread than the bus thread.
    std::cv_status wait_for(std::unique_lock<std::recursive_mutex>& lock, std::chrono::seconds timeout) {
        return cv.wait_for(lock, timeout);
    }
    template <typename Rep, typename Period>
    std::cv_status wait_for(std::unique_lock<std::recursive_mutex>& lock,
                            std::chrono::duration<Rep, Period> timeout) {
        return cv.wait_for(lock, timeout);
    }

    // Wakes every waiting thread and resumes every waiting coroutine once.
    // The caller holds the lock.
    void notify_all() {
        cv.notify_all();
        std::vector<handler_info_t> descriptors;
        descriptors.swap(waiters);
        for (auto& waiter : descriptors) {
            boost::asio::post(ctx, [waiter = std::move(waiter)] {
                waiter.relock();
                waiter.resume();
            });
        }
    }

    size_t waiting_coroutines() const { return waiters.size(); }

private:
    void _co_wait(std::unique_lock<std::recursive_mutex>& lock, std::function<void()> resume) {
        waiters.push_back(handler_info_t{[&lock] { lock.lock(); }, std::move(resume)});
        lock.unlock();
    }

    boost::asio::io_context& ctx;
    std::vector<handler_info_t> waiters;
    std::condition_variable_any cv;
};

// Suspends the calling coroutine for the duration on a steady timer of ctx.
// An expired and a cancelled timer are treated alike.
template <typename Duration>
boost::asio::awaitable<void> co_sleep(boost::asio::io_context& ctx, Duration duration) {
    boost::asio::steady_timer timer(ctx, std::chrono::duration_cast<std::chrono::steady_clock::duration>(duration));
    boost::system::error_code ec;
    co_await timer.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
}

}  // namespace zyl
