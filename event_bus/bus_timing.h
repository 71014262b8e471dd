#pragma once
// The times the bus's links live by.

#include <chrono>

namespace application::event_server {

// A link's handshake must be done within this time: the watchdog closes an
// incoming link that has not identified itself, and this server gives up a
// connection or handshake request that a peer leaves unanswered.
constexpr auto handshake_limit = std::chrono::seconds(10);

// How often a waiting start-up step, listener start or ready notifier looks
// again.
constexpr auto poll_step = std::chrono::milliseconds(10);

}  // namespace application::event_server
