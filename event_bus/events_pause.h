#pragma once
// The bus's delivery of blocking events, held back for as long as the object
// lives or until release(). One holder at a time: a second one waits for the
// first to give the pause back. Every way out of the holder's scope gives it
// back, and the events held back meanwhile go on.

#include <mutex>

namespace application {

class event_server_t;

class events_pause_t {
public:
    // Waits while another holder pauses the bus, then pauses it.
    explicit events_pause_t(event_server_t& bus);
    ~events_pause_t();
    events_pause_t(const events_pause_t&) = delete;
    events_pause_t& operator=(const events_pause_t&) = delete;

    // Clears the pause, starts the held-back events again and lets the next
    // holder in; later calls do nothing.
    void release();

private:
    event_server_t& bus;
    std::unique_lock<std::mutex> hold;
};

}  // namespace application
