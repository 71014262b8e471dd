#pragma once
// The address of one bus participant: a worker on the control port (type 0),
// an incoming link from a peer server (1) or an outgoing link to one (2).
// It keys the bus's client map, names the destinations of a message and owns
// event locks.

#include <algorithm>
#include <charconv>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <tuple>

namespace application {

struct process_address_t {
    // A link has no identity until its handshake is accepted; -1 is never the
    // type of a registered link.
    int type = -1;
    std::string handler;
    int process_index = -1;
    std::string server;

    bool operator==(const process_address_t& other) const = default;

    // Server before handler, as the lock tables walk them.
    bool operator<(const process_address_t& other) const {
        return std::tie(type, server, handler, process_index) <
               std::tie(other.type, other.server, other.handler, other.process_index);
    }
};

// The hash of the text handler + decimal process index ("api3"), built
// without an allocation: every routed message looks links up by it.
struct process_address_hash_t {
    size_t operator()(const process_address_t& address) const {
        char text[64];
        const size_t head = std::min(address.handler.size(), sizeof text - 12);
        std::memcpy(text, address.handler.data(), head);
        const auto end = std::to_chars(text + head, text + sizeof text, address.process_index).ptr;
        return std::hash<std::string_view>()(std::string_view(text, static_cast<size_t>(end - text)));
    }
};

}  // namespace application
