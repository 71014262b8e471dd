#pragma once
// The address of one bus participant: a worker on the control port, an
// incoming link from a peer server or an outgoing link to one.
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

// How a bus link was opened, which tells who is at its other end: a worker
// process on the control port, or a peer server on an incoming or an
// outgoing link. The numbers are the ones links have always had.
enum class link_kind_t : int { none = -1, worker = 0, incoming = 1, outgoing = 2 };

struct process_address_t {
    // A link has no identity until its handshake is accepted; `none` is
    // never the kind of a registered link.
    link_kind_t type = link_kind_t::none;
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
