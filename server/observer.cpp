#include "server/subprocesses.h"

#include "support/launcher.h"
#include "support/logger.h"

#include <boost/property_tree/ptree.hpp>

#include <chrono>
#include <optional>
#include <stdexcept>

namespace application {

namespace {

using steady = std::chrono::steady_clock;

long elapsed_seconds(steady::time_point since) {
    return std::chrono::duration_cast<std::chrono::seconds>(steady::now() - since).count();
}

}  // namespace

message_locker_t::message_locker_t(event_server_t* server) : server(server), locked(true) { server->pause_events(); }

message_locker_t::~message_locker_t() {
    try {
        unlock();
    } catch (...) {
    }
}

void message_locker_t::unlock() {
    if (!locked) return;
    locked = false;
    server->clear_pause();
    server->resume_events();
}

void subprocesses_t::observer(int current_procindex, int reserve_procindex) {
    bool first_check = true;
    bool failed = false;
    try {
        {
            std::unique_lock lock(state_mutex);
            state_condition.wait_for(lock, std::chrono::seconds(5), [this] { return stopping.load(); });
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
                const int memsize = pid != 0 ? static_cast<int>(process_memory(pid) / 1000000) : 0;

                std::unique_lock lock(state_mutex);
                if (restart) restart_flags[current_procindex / 2] = false;
                if (stopping.load()) return;
                if (first_check) g_log << "Process memory size  (PID:" << pid << ") " << memsize << "MB";
                const int limit = watched.short_requests ? max_memory : max_memory_long_request;
                const bool due = memsize == 0 || (limit != 0 && memsize > limit) || watched.pid.load() == 0 ||
                                 restart || failed;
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
            state_condition.wait_for(lock, std::chrono::seconds(1), [this] { return stopping.load(); });
            first_check = false;
        }
    } catch (const std::exception& e) {
        // Only a failed wait gets here; the pair is no longer watched.
        if (!stopping.load()) g_err << "Observer failed:" << e.what();
    } catch (...) {
        if (!stopping.load()) g_err << "Unknown Exception in process observer";
    }
}

bool subprocesses_t::switch_pair(int& current_procindex, int& reserve_procindex, bool restart) {
    const int old_index = current_procindex;
    const int new_index = reserve_procindex;
    subprocess_t& old_slot = *processes[old_index];
    subprocess_t& new_slot = *processes[new_index];

    start_process(new_index);

    // Blocking events in flight anywhere in the pool must end before the
    // long-lived data moves; the pause keeps new ones back meanwhile.
    std::unique_lock switch_lock(switch_mutex, std::defer_lock);
    std::optional<message_locker_t> pause;
    while (true) {
        switch_lock.lock();
        pause.emplace(bus.get());
        const auto start = steady::now();
        bool timed_out = false;
        {
            std::unique_lock events_lock(events_mutex);
            while (true) {
                if (elapsed_seconds(start) > 60) {
                    timed_out = true;
                    break;
                }
                if (stopping.load()) {
                    events_lock.unlock();
                    pause.reset();
                    return false;
                }
                bool idle = true;
                for (const auto& slot : processes)
                    if (slot->blocking_events.load() != 0) idle = false;
                if (idle) break;
                events_condition.wait_for(events_lock, std::chrono::milliseconds(100));
            }
        }
        if (!timed_out) break;
        g_err << "Timeout waiting for active events to complete when switching processes";
        bus->log_active_messages();
        pause->unlock();
        std::this_thread::sleep_for(std::chrono::milliseconds(1000));
        pause.reset();
        switch_lock.unlock();
    }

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
    } else {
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

    // The new process takes work before the old one stops taking it, so the
    // pair never offers nothing.
    new_slot.active.store(true);
    old_slot.active.store(false);
    pause->unlock();
    pause.reset();
    switch_lock.unlock();

    const auto drain_start = steady::now();
    while (true) {
        while (old_slot.requests.load() != 0 || old_slot.messages.load() != 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            if (stopping.load()) return false;
            bool asked_again = false;
            {
                std::lock_guard lock(state_mutex);
                asked_again = restart_flags[old_index / 2];
            }
            if (restart || asked_again || elapsed_seconds(drain_start) > old_slot.stop_timeout) {
                stop_process(old_index, false, true);
                break;
            }
        }
        // The counters must stay at 0 for a while: a request that picked the
        // old process just before the swap may still be on its way.
        bool quiet = true;
        for (int look = 0; look < 10 && quiet; ++look) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            if (stopping.load()) return false;
            if (old_slot.requests.load() != 0 || old_slot.messages.load() != 0) quiet = false;
        }
        if (quiet) break;
    }

    std::swap(current_procindex, reserve_procindex);
    stop_process(old_index, false, false);
    return true;
}

}  // namespace application
