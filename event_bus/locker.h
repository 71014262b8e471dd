#pragma once
// The event lock manager: named locks that bus messages hold from before
// their delivery until their answer is claimed, in this server's own table,
// in the cluster's table (kept on the main server), or forwarded to the main
// server's.

#include "event_bus/lock_table.h"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <string>

namespace application {
class event_server_t;
}

namespace application::event_server {

enum class lock_scope_t { local = 0, cluster = 1, forward = 2 };

class locker_i {
public:
    virtual ~locker_i() = default;
    virtual void add_client(const process_address_t& address) = 0;
    virtual void remove_client(const process_address_t& address) = 0;
    virtual boost::asio::awaitable<void> lock(lock_scope_t scope, const process_address_t& owner, const char* handler,
                                              const char* event_name, const char* lock_id, const char* key,
                                              std::uint16_t counter) = 0;
    virtual boost::asio::awaitable<void> unlock(lock_scope_t scope, const char* handler, const char* event_name,
                                                const char* lock_id, const char* key) = 0;
};

// Forwards cluster locks of a secondary server to the main server.
class locker_sender_t {
public:
    locker_sender_t(event_server_t* server, std::string main_server);
    boost::asio::awaitable<void> lock(const process_address_t& owner, const char* handler, const char* event_name,
                                      const char* lock_id, const char* key, std::uint16_t counter);
    boost::asio::awaitable<void> unlock(const char* handler, const char* event_name, const char* lock_id,
                                        const char* key);

private:
    event_server_t* server;
    std::string main_server;
};

class locker_t : public locker_i {
public:
    locker_t(boost::asio::io_context& context, event_server_t* server, std::string main_server);

    void add_client(const process_address_t& address) override;
    void remove_client(const process_address_t& address) override;
    boost::asio::awaitable<void> lock(lock_scope_t scope, const process_address_t& owner, const char* handler,
                                      const char* event_name, const char* lock_id, const char* key,
                                      std::uint16_t counter) override;
    boost::asio::awaitable<void> unlock(lock_scope_t scope, const char* handler, const char* event_name,
                                        const char* lock_id, const char* key) override;

    lock_table_t& local() { return *local_table; }
    lock_table_t& cluster() { return *cluster_table; }

private:
    std::unique_ptr<locker_sender_t> sender;
    std::unique_ptr<lock_table_t> local_table;
    std::unique_ptr<lock_table_t> cluster_table;
};

}  // namespace application::event_server
