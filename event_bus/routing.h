#pragma once
// The decisions of message routing and event locking, from a message's
// header and the link it came on.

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

// type: the link kind (0 worker, 1 incoming peer, 2 outgoing peer). A system
// message has no destination; a message from a peer never goes to another
// server.
route_plan_t plan_route(const message_header_t& header, int type, const process_address_t& sender,
                        const std::string& server_name);

// Messages from workers take their event lock in any mode, messages from
// peer servers only in the local modes 1 and 2, outgoing links never.
bool takes_lock(int type, int lock_mode);
// The lock manager's table: 1 cluster table on the main server, 2 forwarded
// to the main server (cluster modes 3 and 4), else 0 the local table.
int lock_table_mode(int lock_mode, bool main_server);
// Modes 1 and 3 lock under the sender's handler, every other mode under "".
std::string lock_handler(int lock_mode, const process_address_t& origin);

}  // namespace application
