#include "event_bus/events_pause.h"

#include "event_bus/event_server.h"

namespace application {

events_pause_t::events_pause_t(event_server_t& bus) : bus(bus), hold(bus.pause_mutex) { bus.set_paused(true); }

events_pause_t::~events_pause_t() {
    try {
        release();
    } catch (...) {
    }
}

void events_pause_t::release() {
    if (!hold.owns_lock()) return;
    // Taken out first: the next holder gets in whatever the restart meets.
    std::unique_lock<std::mutex> giving_back = std::move(hold);
    bus.set_paused(false);
    bus.restart_held_back();
}

}  // namespace application
