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

// A link between servers whose peer's host crashed, or whose network was
// cut, gets no reset: without a watch of its own the link would stand for
// ever, and with it the cluster locks the peer held and every request
// waiting on them. After this much silence the system sends probes, which
// the peer's kernel answers however busy the peer is...
constexpr auto link_idle_before_probes = std::chrono::seconds(5);
// ...one this often...
constexpr auto link_probe_interval = std::chrono::seconds(2);
// ...and gives the link up after this many go unanswered (about 11 s).
constexpr int link_unanswered_probes = 3;
// Data sent on a link and not acknowledged within this time ends it too,
// since probes are not sent while data waits. A dead link is thus closed
// within about 20 s.
constexpr auto link_unacknowledged_limit = std::chrono::seconds(15);

}  // namespace application::event_server
