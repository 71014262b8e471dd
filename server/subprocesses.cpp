/*
 * Keeps a pool of worker processes in pairs: the even slot of a pair starts active and the odd one
 * is its reserve. start_all starts the first process of each pair, initialises its long-lived data
 * through the bus and then starts one observer thread per pair. A request takes a worker through
 * select_process, which counts it in requests, and gives it back through worker_lease_t. Bus
 * messages are counted by collect_targets and released by release_targets, under events_mutex when
 * blocking. stop_all sets stopping, wakes every wait, joins the observers, stops every process and
 * joins the exit threads.
 */
#include "server/subprocesses.h"

#include "support/except.h"
#include "support/free_ports.h"
#include "support/launcher.h"
#include "support/clock.h"
#include "support/logger.h"

#include <boost/property_tree/ptree.hpp>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <stdexcept>
#include <utility>

namespace application {

namespace {

using steady = std::chrono::steady_clock;

// Never below zero: a release that finds nothing counted is a bookkeeping
// fault elsewhere and must not hide the next real count.
bool release_counter(std::atomic<int>& counter) {
    // On failure compare_exchange_weak reloads value, so a concurrent release that brings the
    // count to 0 ends the loop with false rather than going to -1.
    int value = counter.load();
    while (value > 0) {
        if (counter.compare_exchange_weak(value, value - 1)) return true;
    }
    return false;
}

// The whole text must be one integer: "8080" gives 8080, while "80x", " 80" and "" throw; "0" and
// "-1" parse, and start_process then draws a free port for them.
int read_port_value(const std::string& value) {
    int port = 0;
    auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), port);
    if (error != std::errc() || end != value.data() + value.size() || value.empty())
        throw std::runtime_error("Invalid data port value '" + value + "'");
    return port;
}

const char* const cancelled_text = "The worker pool is stopping";

}  // namespace

subprocess_t::subprocess_t(std::string command, std::vector<std::string> args,
                           std::vector<std::pair<std::string, std::string>> environment,
                           std::vector<std::string> node_options, std::string user, std::string password,
                           int start_timeout, int stop_timeout, bool active, bool short_requests)
    : command(std::move(command)),
      args(std::move(args)),
      environment(std::move(environment)),
      node_options(std::move(node_options)),
      user(std::move(user)),
      password(std::move(password)),
      start_timeout(start_timeout),
      stop_timeout(stop_timeout),
      active(active),
      short_requests(short_requests) {}

subprocesses_t::subprocesses_t(const free_ports_t& ranges, int max_memory, int max_memory_long_request,
                               std::string handler, std::string server, std::shared_ptr<event_server_t> bus)
    : free_ports(ranges),
      max_memory(max_memory),
      max_memory_long_request(max_memory_long_request),
      handler(std::move(handler)),
      server(std::move(server)),
      bus(std::move(bus)) {}

// Exceptions are swallowed; stop_all returns at once when the pool is already stopping.
subprocesses_t::~subprocesses_t() {
    try {
        stop_all();
    } catch (...) {
    }
}

// A null command, user or password becomes empty text. The active slot takes the active arguments
// and options, the reserve takes the others; the environment is copied to the first and moved to
// the second. Returns the reserve's index, e.g. 1 after the first call.
int subprocesses_t::add_process_pair(const char* command, std::vector<std::string> args_active,
                                     std::vector<std::string> args_reserve,
                                     std::vector<std::pair<std::string, std::string>> environment,
                                     std::vector<std::string> options_active, std::vector<std::string> options_reserve,
                                     const char* user, const char* password, int start_timeout, int stop_timeout,
                                     bool short_requests) {
    const std::string command_text = command ? command : "";
    const std::string user_text = user ? user : "";
    const std::string password_text = password ? password : "";
    processes.push_back(std::make_unique<subprocess_t>(command_text, std::move(args_active), environment,
                                                       std::move(options_active), user_text, password_text,
                                                       start_timeout, stop_timeout, true, short_requests));
    processes.push_back(std::make_unique<subprocess_t>(command_text, std::move(args_reserve), std::move(environment),
                                                       std::move(options_reserve), user_text, password_text,
                                                       start_timeout, stop_timeout, false, short_requests));
    return static_cast<int>(processes.size()) - 1;
}

// start_mutex is held for the whole start, so stop_all waits until this either finishes or gives
// up. Only the first slot of each pair is started here; its reserve starts when its observer
// switches the pair.
void subprocesses_t::start_all() {
    std::lock_guard start_lock(start_mutex);
    for (size_t i = 0; i < processes.size(); i += 2) {
        if (giving_up()) throw std::runtime_error(cancelled_text);
        const int index = static_cast<int>(i);
        start_process(index);
        try {
            boost::property_tree::ptree request;
            request.put("name", "init_long_live_data");
            if (!bus) throw std::runtime_error("No event server");
            bus->send_message(request, handler, index, 5);
        } catch (const std::exception&) {
            std::string text =
                "Can't process init_long_live__data event for the process index: " + std::to_string(index) + ")";
            g_err << text;
            throw std::runtime_error(text);
        }
    }

    std::lock_guard lock(state_mutex);
    // stop_all sets stopping under this mutex: either every observer exists
    // before it joins them, or none is started.
    if (giving_up()) throw std::runtime_error(cancelled_text);
    const size_t pairs = processes.size() / 2;
    // One restart flag per pair; slot index / 2 is the pair.
    restart_flags.assign(pairs, false);
    observers.reserve(pairs);
    for (size_t k = 0; k < pairs; ++k)
        observers.emplace_back(&subprocesses_t::observer, this, static_cast<int>(2 * k), static_cast<int>(2 * k + 1));
}

// Round robin per kind: the counter picks where the search starts, e.g. 4 slots and counter 6
// start at slot 2 and try 2, 3, 0, 1. A slot qualifies when it is active, has a pid and serves the
// asked kind; any other kind accepts both. avoid is taken only when nothing else qualifies. The
// chosen slot's requests count is raised before returning, so each success must be matched by
// release_task.
int subprocesses_t::select_process(process_kind_t kind, int avoid) {
    const size_t count = processes.size();
    if (count == 0) throw std::runtime_error("The handler '" + handler + "' has no worker process");
    auto& counter = request_counters[static_cast<int>(kind)];
    const unsigned start = counter.fetch_add(1) % static_cast<unsigned>(count);
    auto qualifies = [&](const subprocess_t& slot) {
        if (!slot.active.load() || slot.pid.load() == 0) return false;
        if (kind == process_kind_t::short_requests && !slot.short_requests) return false;
        if (kind == process_kind_t::long_requests && slot.short_requests) return false;
        return true;
    };
    while (true) {
        int fallback = -1;
        for (size_t n = 0; n < count; ++n) {
            const size_t i = (start + n) % count;
            if (!qualifies(*processes[i])) continue;
            if (static_cast<int>(i) == avoid) {
                fallback = avoid;
                continue;
            }
            processes[i]->requests.fetch_add(1);
            return static_cast<int>(i);
        }
        if (fallback != -1) {
            processes[fallback]->requests.fetch_add(1);
            return fallback;
        }
        // Between the switch steps a pair may briefly offer nothing; a
        // stopping pool never will again.
        if (giving_up()) throw std::runtime_error(cancelled_text);
        // No qualifying slot: poll every 2 ms until one appears or the pool gives up.
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

subprocess_t& subprocesses_t::get_process(int index) { return *processes[index]; }

bool subprocesses_t::is_active(int index) { return processes[index]->active.load(); }

void subprocesses_t::release_task(int index) {
    if (!release_counter(processes[index]->requests)) g_err << "Incorrect computation task counter";
}

// The lease counts its slot on construction and gives it back once in release; a moved-from lease
// holds -1 and gives back nothing.
worker_lease_t::worker_lease_t(std::shared_ptr<subprocesses_t> from, process_kind_t kind, int avoid)
    : pool(std::move(from)), slot(pool->select_process(kind, avoid)) {}

worker_lease_t::worker_lease_t(worker_lease_t&& other) noexcept
    : pool(std::move(other.pool)), slot(std::exchange(other.slot, -1)) {}

worker_lease_t& worker_lease_t::operator=(worker_lease_t&& other) noexcept {
    if (this != &other) {
        // An assigned-over lease first gives back the slot it held.
        release();
        pool = std::move(other.pool);
        slot = std::exchange(other.slot, -1);
    }
    return *this;
}

void worker_lease_t::release() noexcept {
    if (slot == -1) return;
    try {
        pool->release_task(slot);
    } catch (...) {
    }
    slot = -1;
}

// Skips the sender itself, slots of other pairs when pair is not -1, slots without a pid and, when
// only_active, the reserve. A blocking collection holds events_mutex, which
// wait_for_blocking_events holds while it checks, so that check never sees a collection half done.
void subprocesses_t::collect_targets(std::vector<process_address_t>& targets, bool only_active, bool blocking, int pair,
                                     std::string handler_filter, std::string sender_handler, int sender_index) {
    if (!handler_filter.empty() && handler_filter != handler) return;
    std::unique_lock lock(events_mutex, std::defer_lock);
    if (blocking) lock.lock();
    for (size_t i = 0; i < processes.size(); ++i) {
        const int index = static_cast<int>(i);
        subprocess_t& slot = *processes[i];
        if (sender_handler == handler && index == sender_index) continue;
        if (pair != -1 && index / 2 != pair) continue;
        if (slot.pid.load() == 0) continue;
        if (only_active && !slot.active.load()) continue;
        // Listed before it is counted: only what is listed is given back.
        targets.push_back(process_address_t{link_kind_t::worker, handler, index, server});
        slot.messages.fetch_add(1);
        if (blocking) slot.blocking_events.fetch_add(1);
    }
}

// Targets of other handlers and indices out of range are skipped; each remaining target gives back
// one message and, when blocking, one blocking event. The notify wakes a switch waiting for
// blocking events to end.
void subprocesses_t::release_targets(const std::vector<process_address_t>& targets, bool blocking) {
    std::unique_lock lock(events_mutex, std::defer_lock);
    if (blocking) lock.lock();
    for (const auto& target : targets) {
        if (target.handler != handler) continue;
        if (target.process_index < 0 || static_cast<size_t>(target.process_index) >= processes.size()) continue;
        subprocess_t& slot = *processes[target.process_index];
        if (!release_counter(slot.messages)) g_err << "Incorrect computation task counter for messages";
        if (blocking && !release_counter(slot.blocking_events))
            g_err << "Incorrect computation task counter for messages";
    }
    if (blocking) events_condition.notify_all();
}

// Every pair's flag is set; each observer clears its own, and drain_process reads it to stop an
// old worker without waiting.
void subprocesses_t::request_restart() {
    std::lock_guard lock(state_mutex);
    std::fill(restart_flags.begin(), restart_flags.end(), true);
}

void subprocesses_t::cancel() { cancelled.store(true); }

// The order matters: stopping is set under state_mutex and the observers' waits are woken, then
// any event wait is woken, then start_mutex ensures no start_all is still running before the
// observers are joined; only then are all processes stopped quietly and every exit thread joined.
void subprocesses_t::stop_all() {
    {
        std::lock_guard lock(state_mutex);
        if (stopping.load()) return;
        stopping.store(true);
        cancelled.store(true);
        state_condition.notify_all();
    }
    {
        std::lock_guard lock(events_mutex);
        events_condition.notify_all();
    }
    // A start_all on another thread gives up (cancelled) before we go on.
    std::lock_guard start_lock(start_mutex);
    for (auto& observer_thread : observers)
        if (observer_thread.joinable()) observer_thread.join();
    for (size_t i = 0; i < processes.size(); ++i) stop_process(static_cast<int>(i), true, false);
    reap_exit_threads(true);
}

void subprocesses_t::start_process(int index) {
    subprocess_t& slot = *processes[index];
    // Whatever still runs in the slot is stopped first.
    stop_process(index, false, false);

    // node_options come first, then args; the value after "--port" is passed on when above 0,
    // otherwise replaced by a drawn free port, and data_port records it, e.g. {"--port", "0"}
    // becomes "--port" and the drawn number.
    std::vector<std::string> arguments = slot.node_options;
    for (size_t i = 0; i < slot.args.size(); ++i) {
        arguments.push_back(slot.args[i]);
        if (slot.args[i] != "--port" || i + 1 >= slot.args.size()) continue;
        const std::string& value = slot.args[++i];
        int port = read_port_value(value);
        if (port > 0) {
            arguments.push_back(value);
        } else {
            // Drawn anew at every start: the slot's stored arguments keep the 0.
            port = get_free_port("NODEJS application data port(dataPorts parameter)", free_ports.ranges);
            arguments.push_back(std::to_string(port));
        }
        slot.data_port.store(port);
    }

    std::string command_line = slot.command + " ";
    for (const auto& argument : arguments) command_line += argument + " ";

    g_log << "Start process: " << command_line;
    const int pid =
        create_process(slot.command.c_str(), arguments, slot.environment, slot.user.c_str(), slot.password.c_str());
    // A pid of 0 means the process could not be created.
    if (pid == 0) {
        slot.pid.store(0);
        throw zyl::except::process_start(command_line.c_str());
    }

    // Readiness poll: zyl_check_ready is sent over the bus with a 5-second timeout, and a failed
    // check waits 50 ms before retrying. It gives up when the process dies, when start_timeout (0
    // means no limit) has passed or when the pool gives up; any failure terminates the new
    // process.
    try {
        const auto start = steady::now();
        while (true) {
            if (!process_running(pid)) throw zyl::except::process_start(command_line.c_str());
            int reported = 0;
            try {
                reported = check_ready(index, 5);
            } catch (const std::exception&) {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
            if (reported != 0) break;
            if (!process_running(pid)) throw zyl::except::process_start(command_line.c_str());
            if (slot.start_timeout > 0 && zyl::whole_seconds_since(start) >= slot.start_timeout)
                throw zyl::except::process_timeout(command_line.c_str());
            if (giving_up()) throw std::runtime_error(cancelled_text);
        }
    } catch (...) {
        terminate_process(pid);
        throw;
    }

    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    g_log << "Process started successfully (PID:" << pid << "): " << command_line;
    // The pid is stored only once the worker answered ready, so select_process and
    // collect_targets, which skip a pid of 0, never pick a worker that is still starting.
    slot.pid.store(pid);
}

// After send_message, ready and pid are read from the same tree; ready false throws.
int subprocesses_t::check_ready(int index, int timeout) {
    if (!bus) throw std::runtime_error("No event server");
    boost::property_tree::ptree request;
    request.put("name", "zyl_check_ready");
    bus->send_message(request, handler, index, timeout);
    if (!request.get<bool>("ready")) throw std::runtime_error("Process not ready");
    return request.get<int>("pid");
}

// A slot without a pid has nothing to stop. force cuts the wait to 5 seconds. zyl_exit is sent on
// its own thread while the process is polled every 50 ms; a clean exit clears the pid. A timeout
// or any error ends in terminate_process, and quiet only keeps the log silent.
void subprocesses_t::stop_process(int index, bool quiet, bool force) {
    subprocess_t& slot = *processes[index];
    const int pid = slot.pid.load();
    if (pid == 0) return;
    const int timeout = force ? 5 : slot.stop_timeout;
    const auto start = steady::now();
    try {
        reap_exit_threads(false);
        {
            // The request runs on its own thread, so a worker that never
            // answers cannot hold up the watch below. It keeps the bus alive
            // by its own reference; stop_all joins it.
            std::lock_guard lock(exit_threads_mutex);
            // Reserved before the thread exists, so the push_back below does not reallocate after
            // the thread is already running.
            exit_threads.reserve(exit_threads.size() + 1);
            auto done = std::make_shared<std::atomic<bool>>(false);
            std::thread thread([server = bus, name = handler, index, timeout, done] {
                if (server) {
                    try {
                        boost::property_tree::ptree request;
                        request.put("name", "zyl_exit");
                        server->send_message(request, name, index, timeout);
                    } catch (...) {
                    }
                }
                done->store(true);
            });
            exit_threads.push_back(exit_thread_t{std::move(thread), std::move(done)});
        }
        while (true) {
            if (!process_running(pid)) {
                slot.pid.store(0);
                return;
            }
            if (zyl::whole_seconds_since(start) > timeout)
                throw std::runtime_error("Process termination timeout exceeded [PID:" + std::to_string(pid) + "]");
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    } catch (const std::exception& e) {
        if (!quiet) g_err << "Invalid process termination: " << e.what();
    } catch (...) {
        if (!quiet) g_err << "Invalid process termination: Unknown error";
    }
    terminate_process(pid);
    slot.pid.store(0);
}

// The partition keeps first the entries still running; with all set none are kept. The joins
// happen outside the lock, so another stop_process is not held up by a join.
void subprocesses_t::reap_exit_threads(bool all) {
    std::vector<std::thread> finished;
    {
        std::lock_guard lock(exit_threads_mutex);
        auto keep = std::partition(exit_threads.begin(), exit_threads.end(),
                                   [all](const exit_thread_t& entry) { return !all && !entry.done->load(); });
        for (auto it = keep; it != exit_threads.end(); ++it) finished.push_back(std::move(it->thread));
        exit_threads.erase(keep, exit_threads.end());
    }
    for (auto& thread : finished)
        if (thread.joinable()) thread.join();
}

}  // namespace application
