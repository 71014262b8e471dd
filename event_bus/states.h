#pragma once
// Shared reports of an outgoing link's connection attempts and of a
// listener's start, on which start-up waits.

#include "event_bus/server_info.h"

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

namespace application {

struct reconnection_state_t {
    server_info_t peer;
    std::chrono::system_clock::time_point last_log_time{};
    int attempts = 0;
    // When the peer began refusing the connection requests of this link
    // (bus thread only); empty while it does not.
    std::optional<std::chrono::steady_clock::time_point> refused_since;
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
