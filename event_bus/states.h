#pragma once
// Shared reports of an outgoing link's connection attempts and of a
// listener's start, on which start-up waits.

#include "server/config.h"

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>

namespace application {

struct reconnection_state_t {
    server_info_t peer;
    std::chrono::system_clock::time_point last_log_time{};
    int attempts = 0;
    bool connected = false;
    bool connecting = true;
    std::string error;
    bool listener_pending = true;
    std::function<boost::asio::awaitable<void>(reconnection_state_t*, int port, std::string address)> on_address;
    std::condition_variable condition;
    std::mutex mutex;
};

struct running_state_t {
    // The text is written before the flag that publishes it.
    std::string error;
    std::atomic<bool> started{false};
};

}  // namespace application
