/*
 * Turns a message's header, and the kind of link it came on, into routing and locking decisions;
 * the functions hold no state. plan_route fills a route_plan_t, and takes_lock, lock_scope_of and
 * lock_handler together settle whether an event lock is taken, in which table and under which
 * handler.
 */
#include "event_bus/routing.h"

namespace application {

route_plan_t plan_route(const message_header_t& header, link_kind_t type, const process_address_t& sender,
                        const std::string& server_name) {
    route_plan_t plan;
    // An empty server name counts as this server.
    const bool named_here = header.server.empty() || header.server == server_name;
    plan.for_local = !header.system && named_here;
    // So a worker's message with an empty server goes both to local workers and to peers.
    plan.for_remote =
        !header.system && type == link_kind_t::worker && (header.server.empty() || header.server != server_name);
    plan.only_active = header.blocking && !header.include_inactive;
    // Blocking and locked messages reach their sender too.
    plan.sender_index =
        (type == link_kind_t::worker && !header.blocking && header.lock_counter == 0) ? sender.process_index : -1;
    // Worker 3's non-blocking message with lock_counter 0 leaves out index 3; a peer's message
    // leaves out nobody.
    return plan;
}

bool takes_lock(link_kind_t type, lock_mode_t lock_mode) {
    if (lock_mode == lock_mode_t::none) return false;
    const bool local = lock_mode == lock_mode_t::local_handler || lock_mode == lock_mode_t::local;
    return type == link_kind_t::worker || (type == link_kind_t::incoming && local);
}

event_server::lock_scope_t lock_scope_of(lock_mode_t lock_mode, bool main_server) {
    using event_server::lock_scope_t;
    if (lock_mode == lock_mode_t::cluster_handler || lock_mode == lock_mode_t::cluster)
        return main_server ? lock_scope_t::cluster : lock_scope_t::forward;
    return lock_scope_t::local;
}

std::string lock_handler(lock_mode_t lock_mode, const process_address_t& origin) {
    const bool per_handler = lock_mode == lock_mode_t::local_handler || lock_mode == lock_mode_t::cluster_handler;
    return per_handler ? origin.handler : std::string();
}

}  // namespace application
