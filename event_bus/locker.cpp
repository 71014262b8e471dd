/*
 * Routes lock and unlock by scope: local and cluster go to two separate lock tables, and forward
 * is sent as a request to the main server. Client arrivals and departures are applied to both
 * tables, so either table can grant to or refuse a requester.
 */
#include "event_bus/locker.h"

#include "event_bus/event_server.h"

#include <boost/property_tree/ptree.hpp>

namespace application::event_server {

locker_sender_t::locker_sender_t(event_server_t* server, std::string main_server)
    : server(server), main_server(std::move(main_server)) {}

// The request carries only the owner's server, not its handler or process index. The counter is
// sent as decimal text exactly as given, including 0.
boost::asio::awaitable<void> locker_sender_t::lock(const process_address_t& owner, const char* handler,
                                                   const char* event_name, const char* lock_id, const char* key,
                                                   std::uint16_t counter) {
    boost::property_tree::ptree request;
    request.put("name", "zylserver_lock_event");
    request.put("server", owner.server);
    request.put("handler", handler);
    request.put("event_name", event_name);
    request.put("event_lock_id", lock_id);
    request.put("counter", std::to_string(counter));
    request.put("key", key);
    co_await server->send_to_server(main_server, request);
}

// No owner is sent, so the release is identified by handler, event name, key and lock id alone.
boost::asio::awaitable<void> locker_sender_t::unlock(const char* handler, const char* event_name, const char* lock_id,
                                                     const char* key) {
    boost::property_tree::ptree request;
    request.put("name", "zylserver_unlock_event");
    request.put("handler", handler);
    request.put("event_name", event_name);
    request.put("event_lock_id", lock_id);
    request.put("key", key);
    co_await server->send_to_server(main_server, request);
}

// The two tables are independent, so the same name can be held locally and cluster-wide at once.
locker_t::locker_t(boost::asio::io_context& context, event_server_t* server, std::string main_server)
    : sender(std::make_unique<locker_sender_t>(server, std::move(main_server))),
      local_table(std::make_unique<lock_table_t>(context)),
      cluster_table(std::make_unique<lock_table_t>(context)) {}

void locker_t::add_client(const process_address_t& address) {
    local_table->add_client(address);
    cluster_table->add_client(address);
}

// In each table this releases the address's locks whole and refuses its queued waits.
void locker_t::remove_client(const process_address_t& address) {
    local_table->remove_client(address);
    cluster_table->remove_client(address);
}

boost::asio::awaitable<void> locker_t::lock(lock_scope_t scope, const process_address_t& owner, const char* handler,
                                            const char* event_name, const char* lock_id, const char* key,
                                            std::uint16_t counter) {
    // There is no default branch, so a scope value outside the three enumerators completes without
    // locking anything.
    switch (scope) {
        case lock_scope_t::local: co_await local_table->lock(owner, handler, event_name, lock_id, key, counter); break;
        case lock_scope_t::cluster:
            co_await cluster_table->lock(owner, handler, event_name, lock_id, key, counter);
            break;
        case lock_scope_t::forward: co_await sender->lock(owner, handler, event_name, lock_id, key, counter); break;
    }
}

boost::asio::awaitable<void> locker_t::unlock(lock_scope_t scope, const char* handler, const char* event_name,
                                              const char* lock_id, const char* key) {
    // Likewise, an unknown scope releases nothing.
    switch (scope) {
        case lock_scope_t::local: co_await local_table->unlock(handler, event_name, lock_id, key); break;
        case lock_scope_t::cluster: co_await cluster_table->unlock(handler, event_name, lock_id, key); break;
        case lock_scope_t::forward: co_await sender->unlock(handler, event_name, lock_id, key); break;
    }
}

}  // namespace application::event_server
