/*
 * Keeps the target addresses taken from the bus until they are handed back. hold records the owner
 * and the blocking flag, then gives out the cleared vector to fill. give_back runs from the
 * destructor or a move-assignment and nulls the owner, so each set is handed back once. A move
 * passes the owner along and leaves the source with none.
 */
#include "event_bus/target_counts.h"

#include "event_bus/event_server.h"

#include <utility>

namespace application::event_server {

target_counts_t::~target_counts_t() {
    // Errors are swallowed because a destructor that throws would end the program.
    try {
        give_back();
    } catch (...) {
    }
}

target_counts_t::target_counts_t(target_counts_t&& other) noexcept
    : bus(std::exchange(other.bus, nullptr)), targets(std::move(other.targets)), blocking(other.blocking) {}

target_counts_t& target_counts_t::operator=(target_counts_t&& other) noexcept {
    if (this != &other) {
        try {
            give_back();
        } catch (...) {
        }
        bus = std::exchange(other.bus, nullptr);
        targets = std::move(other.targets);
        blocking = other.blocking;
    }
    return *this;
}

std::vector<process_address_t>& target_counts_t::hold(event_server_t& owner, bool is_blocking) {
    bus = &owner;
    blocking = is_blocking;
    targets.clear();
    return targets;
}

void target_counts_t::give_back() {
    // Taking the owner out first makes a second call do nothing.
    event_server_t* owner = std::exchange(bus, nullptr);
    // A stopped bus never calls its host again: the host may be gone.
    if (!owner || owner->is_stopping()) return;
    owner->host()->release_targets(targets, blocking);
}

}  // namespace application::event_server
