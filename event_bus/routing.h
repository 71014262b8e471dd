#pragma once
// The decisions of message routing and event locking, from a message's
// header and the link it came on.

#include "event_bus/locker.h"
#include "event_bus/process_address.h"
#include "event_bus/wire_header.h"

#include <string>

namespace application {

struct route_plan_t {
    // Deliver to this server's workers / to peer servers.
    bool for_local = false;
    bool for_remote = false;
    // Only active workers take the message.
    bool only_active = false;
    // The worker left out as the sender; -1 leaves nobody out.
    int sender_index = -1;
};

// type: how the link the message came on was opened. A system
// message has no destination; a message from a peer never goes to another
// server.
route_plan_t plan_route(const message_header_t& header, link_kind_t type, const process_address_t& sender,
                        const std::string& server_name);

// Messages from workers take their event lock in any mode, messages from
// peer servers only in the local modes, outgoing links never.
bool takes_lock(link_kind_t type, lock_mode_t lock_mode);
// The lock manager's table: the cluster modes lock in the cluster table on
// the main server and are forwarded to it from the others; every other mode
// locks in this server's own table.
event_server::lock_scope_t lock_scope_of(lock_mode_t lock_mode, bool main_server);
// The per-handler modes lock under the sender's handler, the others under "".
std::string lock_handler(lock_mode_t lock_mode, const process_address_t& origin);

}  // namespace application
