#include "event_bus/routing.h"

namespace application {

route_plan_t plan_route(const message_header_t& header, int type, const process_address_t& sender,
                        const std::string& server_name) {
    route_plan_t plan;
    const bool named_here = header.server.empty() || header.server == server_name;
    plan.for_local = !header.system && named_here;
    plan.for_remote = !header.system && type == 0 && (header.server.empty() || header.server != server_name);
    plan.only_active = header.blocking && !header.include_inactive;
    // Blocking and locked messages reach their sender too.
    plan.sender_index = (type == 0 && !header.blocking && header.lock_counter == 0) ? sender.process_index : -1;
    return plan;
}

bool takes_lock(int type, int lock_mode) {
    if (lock_mode == 0) return false;
    return type == 0 || (type == 1 && (lock_mode == 1 || lock_mode == 2));
}

int lock_table_mode(int lock_mode, bool main_server) {
    if (lock_mode == 3 || lock_mode == 4) return main_server ? 1 : 2;
    return 0;
}

std::string lock_handler(int lock_mode, const process_address_t& origin) {
    return lock_mode == 1 || lock_mode == 3 ? origin.handler : std::string();
}

}  // namespace application
