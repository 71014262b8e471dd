#pragma once
// The event locks of one scope (this server's local locks, or the cluster's
// locks kept on the main server).
//
// A lock is named by handler, event name and key and held under a lock id.
// A request that presents the holder's lock id passes at once; any other
// waits, without a time-out, in the order the requests arrived. A lock is
// handed straight to the first waiter when it is given back, so a newcomer
// never overtakes a request that was already waiting. Only connected
// requesters may lock; when one goes away its locks are given back whole and
// its waiting requests fail.

#include "event_bus/process_address.h"
#include "support/condition.h"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <tuple>

namespace application::event_server {

struct lock_entry_t {
    process_address_t owner;
    std::string event_lock_id;
    int counter = 0;
};

class lock_table_t {
public:
    explicit lock_table_t(boost::asio::io_context& context);
    lock_table_t(const lock_table_t&) = delete;
    lock_table_t& operator=(const lock_table_t&) = delete;

    void add_client(const process_address_t& address);
    void remove_client(const process_address_t& address);

    // Completes once the lock is held under lock_id; counter 0 counts as 1.
    boost::asio::awaitable<void> lock(const process_address_t& owner, const char* handler, const char* event_name,
                                      const char* lock_id, const char* key, std::uint16_t counter);
    // Gives back one count of the lock when it is held under lock_id.
    boost::asio::awaitable<void> unlock(const char* handler, const char* event_name, const char* lock_id,
                                        const char* key);

    // The current holder of a lock, if any.
    std::optional<lock_entry_t> holder(const std::string& handler, const std::string& event_name,
                                       const std::string& key);
    size_t waiting(const std::string& handler, const std::string& event_name, const std::string& key);

private:
    using name_t = std::tuple<std::string, std::string, std::string>;  // handler, event name, key

    struct waiter_t {
        process_address_t owner;
        std::string lock_id;
        int counter;
        enum class state_t { waiting, granted, refused } state = state_t::waiting;
    };

    lock_entry_t* find(const name_t& name);
    void erase(const name_t& name);
    void hand_over(const name_t& name);
    void release_one(const name_t& name, const std::string& lock_id);

    std::recursive_mutex mutex;
    zyl::condition_t condition;
    std::map<std::string, std::map<std::string, std::map<std::string, lock_entry_t>>> locks;
    std::map<name_t, std::deque<std::shared_ptr<waiter_t>>> queues;
    std::set<process_address_t> clients;
};

}  // namespace application::event_server
