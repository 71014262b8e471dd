#pragma once
// The worker pool of one handler: pairs of worker slots (slot 2k active at
// start, 2k+1 its reserve), round-robin choice of a process per HTTP request,
// counts of the requests and bus messages in flight per process, and one
// observer thread per pair that watches memory and life and switches the pair
// to its reserve, handing the long-lived data over.

#include "event_bus/event_server.h"
#include "event_bus/events_pause.h"
#include "event_bus/process_address.h"
#include "server/config.h"

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace application {

// One worker slot. Fields read by other threads while the observer or a
// start/stop writes them are atomics.
struct subprocess_t {
    subprocess_t(std::string command, std::vector<std::string> args,
                 std::vector<std::pair<std::string, std::string>> environment, std::vector<std::string> node_options,
                 std::string user, std::string password, int start_timeout, int stop_timeout, bool active,
                 bool short_requests);

    const std::string command;
    const std::vector<std::string> args;
    const std::vector<std::pair<std::string, std::string>> environment;
    const std::vector<std::string> node_options;
    const std::string user;
    const std::string password;
    // The worker's HTTP data port, written by each start of the slot.
    std::atomic<int> data_port{0};
    const int start_timeout;
    const int stop_timeout;
    // 0 = not running; the slot takes requests and messages only while set.
    std::atomic<int> pid{0};
    std::atomic<int> requests{0};
    std::atomic<int> messages{0};
    std::atomic<int> blocking_events{0};
    std::atomic<bool> active;
    const bool short_requests;
};

class message_locker_t;

// Which processes an HTTP request may take: those for short requests, those
// for long requests, or any.
enum class process_kind_t { short_requests = 0, long_requests = 1, any = 2 };

class subprocesses_t {
public:
    subprocesses_t(const free_ports_t& ranges, int max_memory, int max_memory_long_request, std::string handler,
                   std::string server, std::shared_ptr<event_server_t> bus);
    ~subprocesses_t();
    subprocesses_t(const subprocesses_t&) = delete;
    subprocesses_t& operator=(const subprocesses_t&) = delete;

    // Before start_all only. Returns the index of the reserve slot.
    int add_process_pair(const char* command, std::vector<std::string> args_active,
                         std::vector<std::string> args_reserve,
                         std::vector<std::pair<std::string, std::string>> environment,
                         std::vector<std::string> options_active, std::vector<std::string> options_reserve,
                         const char* user, const char* password, int start_timeout, int stop_timeout,
                         bool short_requests);

    // Starts every active slot (each ready before the next), sends each
    // "init_long_live_data", then starts the observers. Throws on failure.
    void start_all();

    // HTTP request path, lock-free: the process for one request, counted in
    // its `requests` until release_task; `avoid` only when no other
    // qualifies. Throws std::runtime_error once the pool is stopping and no
    // process qualifies.
    int select_process(process_kind_t kind, int avoid = -1);
    subprocess_t& get_process(int index);
    bool is_active(int index);
    void release_task(int index);

    // Bus side: the workers a message must reach, counted; and the release.
    void collect_targets(std::vector<process_address_t>& targets, bool only_active, bool blocking, int pair,
                         std::string handler_filter, std::string sender_handler, int sender_index);
    void release_targets(const std::vector<process_address_t>& targets, bool blocking);

    // Asks every pair's observer to switch its pair at its next check.
    void request_restart();

    // Makes a start in progress give up promptly (the server is stopping);
    // stop_all still follows. Safe from any thread.
    void cancel();
    // Stops the observers and every process. Safe to call more than once.
    void stop_all();

    const std::string& handler_name() const { return handler; }
    size_t size() const { return processes.size(); }

private:
    void start_process(int index);
    void stop_process(int index, bool quiet, bool force);
    int check_ready(int index, int timeout);
    void observer(int current_procindex, int reserve_procindex);
    // False when the pool began stopping during the switch: the observer ends.
    bool switch_pair(int& current_procindex, int& reserve_procindex, bool restart);
    bool pause_blocking_events(std::unique_lock<std::mutex>& switch_lock, std::optional<message_locker_t>& pause);
    enum class events_wait_t { ended, timed_out, stopping };
    events_wait_t wait_for_blocking_events();
    void hand_over_long_lived_data(int old_index, int new_index);
    bool drain_process(int index, bool restart);
    void reap_exit_threads(bool all);
    bool giving_up() const { return stopping.load() || cancelled.load(); }

    free_ports_t free_ports;
    const int max_memory;
    const int max_memory_long_request;
    std::atomic<bool> stopping{false};
    // Set by cancel and stop_all: starts in progress give up.
    std::atomic<bool> cancelled{false};
    // Held by start_all, so stop_all never runs beside it.
    std::mutex start_mutex;
    std::vector<bool> restart_flags;
    std::vector<std::thread> observers;
    // Fixed once start_all runs; slots never move.
    std::vector<std::unique_ptr<subprocess_t>> processes;
    std::mutex state_mutex;
    std::mutex events_mutex;
    std::condition_variable events_condition;
    std::mutex switch_mutex;
    std::condition_variable state_condition;
    const std::string handler;
    std::atomic<unsigned> request_counters[3] = {0, 0, 0};
    const std::string server;
    std::shared_ptr<event_server_t> bus;

    // Threads that send "zyl_exit": each holds its own reference to the bus;
    // stop_all joins those still running.
    struct exit_thread_t {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };
    std::mutex exit_threads_mutex;
    std::vector<exit_thread_t> exit_threads;
};

// A worker taken for HTTP requests with select_process, given back with
// release_task when the lease is released or destroyed.
class worker_lease_t {
public:
    worker_lease_t() = default;
    // Takes a process of the pool; throws as select_process does.
    worker_lease_t(std::shared_ptr<subprocesses_t> pool, process_kind_t kind, int avoid = -1);
    worker_lease_t(worker_lease_t&& other) noexcept;
    worker_lease_t& operator=(worker_lease_t&& other) noexcept;
    worker_lease_t(const worker_lease_t&) = delete;
    worker_lease_t& operator=(const worker_lease_t&) = delete;
    ~worker_lease_t() { release(); }

    void release() noexcept;
    explicit operator bool() const { return slot != -1; }
    // The slot taken; -1 when none.
    int index() const { return slot; }
    // The pool's observer still routes new work to the process.
    bool is_active() const { return pool->is_active(slot); }
    int data_port() const { return pool->get_process(slot).data_port.load(); }

private:
    std::shared_ptr<subprocesses_t> pool;
    int slot = -1;
};

// Holds the bus's pause of blocking events for the length of a switch; it
// is given back by unlock or, on every other way out, by the destructor.
class message_locker_t {
public:
    explicit message_locker_t(event_server_t* server) : pause(*server) {}
    void unlock() { pause.release(); }

private:
    events_pause_t pause;
};

}  // namespace application
