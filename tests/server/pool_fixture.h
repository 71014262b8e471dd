#pragma once
// A running event bus whose host forwards to one worker pool, and helpers to
// build worker command lines and talk to workers over HTTP.

#include "test_bus_host.h"
#include "event_bus/event_server.h"
#include "server/subprocesses.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace zyl::test {

// The bus's way back into the server: everything goes to the attached pool.
class pool_host_t : public test_bus_host_t {
public:
    using test_bus_host_t::test_bus_host_t;
    void restart_processes(std::string handler, const std::string& cause) override;
    void collect_targets(std::vector<application::process_address_t>& targets, bool only_active, bool blocking,
                         int pair, std::string handler_filter, std::string sender_handler, int sender_index) override;
    void release_targets(const std::vector<application::process_address_t>& targets, bool blocking) override;
    void attach(application::subprocesses_t* target) { pool.store(target); }
    std::vector<std::pair<std::string, std::string>> restarts();

private:
    std::atomic<application::subprocesses_t*> pool{nullptr};
    std::mutex mutex;
    std::vector<std::pair<std::string, std::string>> restart_calls;
};

// A bus on a control port of its own and one pool of handler "h" on it. The
// pool is stopped before the bus.
class pool_env_t {
public:
    explicit pool_env_t(int max_memory = 0, int max_memory_long_request = 0);
    ~pool_env_t();
    pool_env_t(const pool_env_t&) = delete;
    pool_env_t& operator=(const pool_env_t&) = delete;

    // The worker command line after "node": the script from tests/apps, the
    // worker options for the slot, then the app arguments.
    std::vector<std::string> worker_args(const std::string& script, int index,
                                         const std::vector<std::string>& app_args = {},
                                         const std::string& data_port = "0") const;
    // One pair of slots running the scripts; returns the reserve's index.
    int add_pair(const std::string& active_script, const std::string& reserve_script,
                 const std::vector<std::string>& active_app_args = {},
                 const std::vector<std::string>& reserve_app_args = {}, int start_timeout = 30, int stop_timeout = 30,
                 bool short_requests = true);

    static constexpr const char* handler = "h";
    int control_port = 0;
    pool_host_t host;
    std::shared_ptr<application::event_server_t> bus;
    std::unique_ptr<application::subprocesses_t> pool;
};

// The body of a GET on 127.0.0.1; throws when no whole response arrives.
std::string http_get(int port, const std::string& path);

// True once nothing of the process is left (it has exited and been reaped).
bool process_gone(int pid);

// Threads of this process right now.
int thread_count();

}  // namespace zyl::test
