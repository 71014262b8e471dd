#pragma once
// The counts a message holds on the worker slots it goes to. The host counts
// every target as the targets are collected (a blocking event also in the
// counts a process switch waits for); the message gives the counts back
// once: when its answer is out, or else when it is dropped, whatever way it
// ends.

#include "event_bus/process_address.h"

#include <vector>

namespace application {
class event_server_t;
}

namespace application::event_server {

class target_counts_t {
public:
    target_counts_t() = default;
    ~target_counts_t();
    target_counts_t(target_counts_t&& other) noexcept;
    target_counts_t& operator=(target_counts_t&& other) noexcept;

    // The targets that the bus's host counts into the list returned are given
    // back by this object from now on.
    std::vector<process_address_t>& hold(event_server_t& bus, bool blocking);
    // Gives the counts back; later calls do nothing.
    void give_back();
    bool held() const { return bus != nullptr; }

private:
    event_server_t* bus = nullptr;
    std::vector<process_address_t> targets;
    bool blocking = false;
};

}  // namespace application::event_server
