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

// How the last attempt of an outgoing link ended.
enum class attempt_outcome_t {
    none,
    // The peer could not be reached, or the link failed before or after the
    // connection request.
    failed,
    // The peer did not take the connection request (it closed the link).
    refused,
    // The link stood.
    completed,
};

// One outgoing link to a peer server, across all its attempts.
struct reconnection_state_t {
    server_info_t peer;

    // Bus thread only.
    // Attempts since the link last stood (or since it was new).
    int attempts = 0;
    attempt_outcome_t last_outcome = attempt_outcome_t::none;
    // When the peer began refusing the connection requests of this link;
    // empty while it does not.
    std::optional<std::chrono::steady_clock::time_point> refused_since;
    // This server's own address could not be bound for the link; said once.
    bool bind_failure_said = false;
    bool listener_pending = true;
    std::function<boost::asio::awaitable<void>(reconnection_state_t*, int port, std::string address)> on_address;

    // What start-up waits on, under the mutex.
    std::chrono::system_clock::time_point last_log_time{};
    // The link has stood at least once.
    bool connected = false;
    // The first attempt has not settled yet.
    bool connecting = true;
    std::string error;
    std::condition_variable condition;
    std::mutex mutex;
};

struct running_state_t {
    // The text is written before the flag that publishes it.
    std::string error;
    std::atomic<bool> started{false};
};

}  // namespace application
