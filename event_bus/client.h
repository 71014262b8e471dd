#pragma once
// One TCP link of the event bus.

#include "event_bus/process_address.h"
#include "support/condition.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace application {

class event_server_t;

namespace event_server {

// Where a link is in its life. A link only moves forward, and every link
// ends closed.
enum class link_state_t {
    // An outgoing link whose TCP connection is being made.
    connecting,
    // Connected: only the handshake passes, under the reader's limits for
    // strangers.
    handshaking,
    // An outgoing link whose connection request the peer took; the main
    // server's list of servers may still be on its way.
    accepted,
    // Identified: found by its address, and known to the lock manager.
    ready,
    // An outgoing link whose peer said it routes to this server over its own
    // link: from now on this link carries routed messages too.
    announced,
    closed,
};

class client_t {
public:
    // kind: how the link was opened. A connected socket starts the link in
    // its handshake, an unconnected one (outgoing) in its connection.
    client_t(boost::asio::ip::tcp::socket socket, boost::asio::io_context& ctx, event_server_t* server,
             link_kind_t kind);
    client_t(const client_t&) = delete;
    client_t& operator=(const client_t&) = delete;

    // The one way a link changes state; on the bus thread. False, and nothing
    // done, when the link cannot go there from where it is (a closed link
    // stays closed; a step is never taken back). The event server hears of
    // every move, which is where the lock manager learns of ready and closed
    // links. Never throws.
    bool move_to(link_state_t next);
    link_state_t state() const { return current.load(std::memory_order_acquire); }

    // Closes the socket once and hands the identity back to the lock manager,
    // which releases every event lock it held. Never throws.
    void close() { move_to(link_state_t::closed); }
    // Marks the link usable and registers its identity with the lock manager.
    void set_ready() { move_to(link_state_t::ready); }
    bool is_ready() const {
        const auto now = state();
        return now == link_state_t::ready || now == link_state_t::announced;
    }
    bool closed() const { return state() == link_state_t::closed; }
    // The peer took this server's connection request on the link.
    bool handshake_done() const {
        const auto now = state();
        return now == link_state_t::accepted || now == link_state_t::ready || now == link_state_t::announced;
    }
    // Routed messages may go out on this link.
    bool peer_ready() const { return state() == link_state_t::announced; }

    // The link's kind by its identity once it has one, else by how it was
    // opened.
    link_kind_t current_kind() const { return address.type != link_kind_t::none ? address.type : kind; }

    // The remote IP address as text, without port; captured when the link is
    // connected, so it stays readable after a close.
    const std::string& remote_address() const { return remote; }
    // Reads the remote address of a socket that connected after the link
    // was made.
    void note_connected();

    boost::asio::ip::tcp::socket socket;
    process_address_t address;
    const link_kind_t kind;
    // This server has told the peer over this outgoing link that it is ready
    // to be reached over the peer's link back (bus thread).
    bool ready_sent = false;
    // The event server has settled the link's end: its registration and the
    // answers it owed (bus thread).
    bool disconnected = false;
    // Guards waits on `condition`: answers awaited over this link, and the
    // link's end.
    std::recursive_mutex mutex;
    zyl::condition_t condition;
    // The write machinery: packets waiting for the write in flight go out
    // together next. Each has a ticket (its number in the link's order of
    // packets); the writers whose ticket is not yet written wait on the
    // timer, which each finished write wakes.
    bool writing = false;
    std::vector<std::vector<char>> outbox;
    std::uint64_t packets_queued = 0;
    std::uint64_t packets_written = 0;
    boost::system::error_code write_error;
    boost::asio::steady_timer write_timer;
    event_server_t* server;

private:
    static bool can_move(link_state_t from, link_state_t to);
    void close_socket();

    std::atomic<link_state_t> current;
    std::string remote;
};

}  // namespace event_server
}  // namespace application
