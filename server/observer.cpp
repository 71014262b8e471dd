#include "server/subprocesses.h"

#include "support/launcher.h"
#include "support/clock.h"
#include "support/logger.h"
#include "support/rate_limit.h"

#include <boost/property_tree/ptree.hpp>

#include <algorithm>
#include <chrono>
#include <optional>
#include <stdexcept>

namespace application {

namespace {

using steady = std::chrono::steady_clock;

// A new worker needs a moment before its memory means anything, and a
// server that just started should not switch anything at once.
constexpr auto first_check_delay = std::chrono::seconds(5);
// Memory and life are looked at about once a second: often enough to catch
// a dead worker quickly, rarely enough to cost nothing.
constexpr auto check_interval = std::chrono::seconds(1);
// Blocking events get this long to finish before a switch gives up waiting,
// logs them and tries again.
constexpr long blocking_events_limit_seconds = 60;
constexpr auto blocking_events_poll = std::chrono::milliseconds(100);
// After such a time-out the pause is lifted for a moment so the events can
// move on.
constexpr auto retry_after_timeout = std::chrono::milliseconds(1000);
// The old worker's counts must stay at 0 for ten looks 100 ms apart: a
// request that picked it just before the swap may still be on its way.
constexpr int quiet_looks = 10;
constexpr auto quiet_look_interval = std::chrono::milliseconds(100);
constexpr auto drain_poll = std::chrono::milliseconds(10);
// A worker whose memory cannot be read is said so at most this often.
constexpr auto memory_warning_interval = std::chrono::minutes(1);

// The worker's resident memory in MB; nothing when it cannot be read, which
// says nothing about the worker's life (descriptors may have run out).
std::optional<int> memory_megabytes(int pid, zyl::rate_limit_t& warnings) {
    try {
        return static_cast<int>(process_memory(pid) / 1000000);
    } catch (const std::exception& e) {
        if (warnings.allow()) g_err << "Can't read the memory size of the process (PID:" << pid << "): " << e.what();
        return std::nullopt;
    }
}

}  // namespace

void subprocesses_t::observer(int current_procindex, int reserve_procindex) {
    bool first_check = true;
    bool failed = false;
    zyl::rate_limit_t memory_warnings(memory_warning_interval);
    try {
        {
            std::unique_lock lock(state_mutex);
            state_condition.wait_for(lock, first_check_delay, [this] { return stopping.load(); });
            if (stopping.load()) return;
        }
        while (true) {
            try {
                bool restart = false;
                {
                    std::lock_guard lock(state_mutex);
                    if (stopping.load()) return;
                    restart = restart_flags[current_procindex / 2];
                }
                subprocess_t& watched = *processes[current_procindex];
                const int pid = watched.pid.load();
                // Only the process table says a worker is dead.
                const bool alive = pid != 0 && process_running(pid);
                const auto memsize = alive ? memory_megabytes(pid, memory_warnings) : std::optional<int>(0);

                std::unique_lock lock(state_mutex);
                if (restart) restart_flags[current_procindex / 2] = false;
                if (stopping.load()) return;
                if (first_check && memsize) g_log << "Process memory size  (PID:" << pid << ") " << *memsize << "MB";
                const int limit = watched.short_requests ? max_memory : max_memory_long_request;
                const bool over_limit = memsize && limit != 0 && *memsize > limit;
                const bool due = !alive || over_limit || watched.pid.load() == 0 || restart || failed;
                if (!due) {
                    failed = false;
                } else {
                    lock.unlock();
                    if (!switch_pair(current_procindex, reserve_procindex, restart)) return;
                    lock.lock();
                    failed = false;
                }
            } catch (const std::exception& e) {
                if (!stopping.load()) g_err << "Observer failed:" << e.what();
                failed = true;
            } catch (...) {
                if (!stopping.load()) g_err << "Unknown Exception in process observer";
                failed = true;
            }
            std::unique_lock lock(state_mutex);
            state_condition.wait_for(lock, check_interval, [this] { return stopping.load(); });
            first_check = false;
        }
    } catch (const std::exception& e) {
        // Only a failed wait gets here; the pair is no longer watched.
        if (!stopping.load()) g_err << "Observer failed:" << e.what();
    } catch (...) {
        if (!stopping.load()) g_err << "Unknown Exception in process observer";
    }
}

// The reserve starts and takes the long-lived data while blocking events
// are held back; it takes work before the old process stops taking it, so
// the pair never offers nothing; the old process stops once it has drained.
bool subprocesses_t::switch_pair(int& current_procindex, int& reserve_procindex, bool restart) {
    const int old_index = current_procindex;
    const int new_index = reserve_procindex;
    start_process(new_index);

    std::unique_lock switch_lock(switch_mutex, std::defer_lock);
    std::optional<message_locker_t> pause;
    if (!pause_blocking_events(switch_lock, pause)) return false;
    hand_over_long_lived_data(old_index, new_index);
    processes[new_index]->active.store(true);
    processes[old_index]->active.store(false);
    pause->unlock();
    pause.reset();
    switch_lock.unlock();

    if (!drain_process(old_index, restart)) return false;
    std::swap(current_procindex, reserve_procindex);
    stop_process(old_index, false, false);
    return true;
}

// Blocking events in flight anywhere in the pool must end before the
// long-lived data moves; the pause keeps new ones back meanwhile. Events
// that take too long are logged and given a moment without the pause before
// the next try. False when the pool began stopping.
bool subprocesses_t::pause_blocking_events(std::unique_lock<std::mutex>& switch_lock,
                                           std::optional<message_locker_t>& pause) {
    while (true) {
        switch_lock.lock();
        pause.emplace(bus.get());
        switch (wait_for_blocking_events()) {
            case events_wait_t::ended: return true;
            case events_wait_t::stopping: pause.reset(); return false;
            case events_wait_t::timed_out: break;
        }
        g_err << "Timeout waiting for active events to complete when switching processes";
        bus->log_active_messages();
        pause->unlock();
        std::this_thread::sleep_for(retry_after_timeout);
        pause.reset();
        switch_lock.unlock();
    }
}

subprocesses_t::events_wait_t subprocesses_t::wait_for_blocking_events() {
    const auto start = steady::now();
    std::unique_lock events_lock(events_mutex);
    while (true) {
        if (zyl::whole_seconds_since(start) > blocking_events_limit_seconds) return events_wait_t::timed_out;
        if (stopping.load()) return events_wait_t::stopping;
        const bool idle = std::all_of(processes.begin(), processes.end(),
                                      [](const auto& slot) { return slot->blocking_events.load() == 0; });
        if (idle) return events_wait_t::ended;
        events_condition.wait_for(events_lock, blocking_events_poll);
    }
}

// The old process's data goes to the new one; when it cannot give it, the
// new one starts afresh ("init_long_live_data"), and only that failing fails
// the switch.
void subprocesses_t::hand_over_long_lived_data(int old_index, int new_index) {
    std::string long_live_data_event = "{\"name\": \"get_long_live_data\"}";
    bool handed_over = true;
    try {
        bus->send_message("get_long_live_data", long_live_data_event, handler, old_index, 5);
    } catch (const std::exception&) {
        if (!stopping.load())
            g_err << "Can't process get_long_live__data event for the process index: " << old_index << ")";
        handed_over = false;
    }
    if (handed_over) {
        try {
            bus->send_message("accept_long_live_data", long_live_data_event, handler, new_index, 5);
        } catch (const std::exception&) {
            if (!stopping.load())
                g_err << "Can't process get_long_live__data event for the process index: " << new_index << ")";
        }
        return;
    }
    try {
        boost::property_tree::ptree request;
        request.put("name", "init_long_live_data");
        bus->send_message(request, handler, new_index, 5);
    } catch (const std::exception& e) {
        if (!stopping.load())
            g_err << "Can't process init_long_live__data event for the process index: " << new_index << ")";
        throw std::runtime_error(e.what());
    }
}

// Waits until nothing is counted on the old process any more, and stays so
// for a while; a restart asked for (again) or the stop time-out stops it
// without waiting. False when the pool began stopping.
bool subprocesses_t::drain_process(int index, bool restart) {
    subprocess_t& slot = *processes[index];
    auto busy = [&] { return slot.requests.load() != 0 || slot.messages.load() != 0; };
    const auto drain_start = steady::now();
    while (true) {
        while (busy()) {
            std::this_thread::sleep_for(drain_poll);
            if (stopping.load()) return false;
            bool asked_again = false;
            {
                std::lock_guard lock(state_mutex);
                asked_again = restart_flags[index / 2];
            }
            if (restart || asked_again || zyl::whole_seconds_since(drain_start) > slot.stop_timeout) {
                stop_process(index, false, true);
                break;
            }
        }
        bool quiet = true;
        for (int look = 0; look < quiet_looks && quiet; ++look) {
            std::this_thread::sleep_for(quiet_look_interval);
            if (stopping.load()) return false;
            if (busy()) quiet = false;
        }
        if (quiet) return true;
    }
}

}  // namespace application
