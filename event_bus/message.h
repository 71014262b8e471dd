#pragma once
// One bus message in flight and the records that travel with it.

#include "event_bus/client.h"
#include "event_bus/json_body.h"
#include "event_bus/target_counts.h"
#include "event_bus/wire_header.h"

#include <memory>
#include <set>
#include <vector>

namespace application::event_server {

struct message_t {
    explicit message_t(std::shared_ptr<client_t> origin) : origin(std::move(origin)) {}

    std::vector<process_address_t> destinations;
    // The counts the worker destinations hold on their slots.
    target_counts_t counts;
    // Destinations that still owe an answer. Guarded by the messages mutex.
    std::set<process_address_t> pending_destinations;
    message_header_t header;
    // The packet: 76 header bytes, then blocks and body.
    std::vector<char> data;
    std::vector<char> error_body;
    std::vector<char> blocks;
    // The link the message came in on; for a request of this server, the
    // link it goes out on.
    std::shared_ptr<client_t> origin;
    bool response_sent = false;
    // The event lock of the message was granted (only then is it released).
    bool lock_taken = false;
    // A request of this server's own is complete. Written and read under the
    // origin link's mutex, so a waiter on another thread sees it with the
    // answer state written before it.
    bool completed = false;
};

struct message_item_t {
    std::shared_ptr<client_t> client;
    std::shared_ptr<message_t> message;
};

// Turns the message into its answer packet: the error body, the collected
// blocks of a parallel delivery, or the last packet of a sequential one.
void finalize_reply(message_t& message);

}  // namespace application::event_server
