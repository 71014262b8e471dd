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

class client_t {
public:
    // kind: how the link was opened.
    client_t(boost::asio::ip::tcp::socket socket, boost::asio::io_context& ctx, event_server_t* server,
             link_kind_t kind);
    client_t(const client_t&) = delete;
    client_t& operator=(const client_t&) = delete;

    // Closes the socket once and hands the identity back to the lock manager,
    // which releases every event lock it held. Never throws.
    void close();
    // Marks the link usable and registers its identity with the lock manager.
    void set_ready();
    bool is_ready() const { return ready.load(std::memory_order_acquire); }
    // The link's kind by its identity once it has one, else by how it was
    // opened.
    link_kind_t current_kind() const { return address.type != link_kind_t::none ? address.type : kind; }

    // The remote IP address as text, without port; captured when the link is
    // made, so it stays readable after a close.
    const std::string& remote_address() const { return remote; }

    boost::asio::ip::tcp::socket socket;
    process_address_t address;
    const link_kind_t kind;
    // The peer announced that it routes to this server over the link back;
    // only then does this outgoing link carry routed messages. Written on the
    // bus thread, readable from any.
    std::atomic<bool> peer_ready{false};
    // Bus-thread state of the link.
    bool ready_sent = false;
    bool handshake_done = false;
    bool writing = false;
    bool closed = false;
    bool disconnected = false;
    // Guards waits on `condition`: answers awaited over this link.
    std::recursive_mutex mutex;
    zyl::condition_t condition;
    // Packets waiting for the write in flight; they go out together next.
    // Each has a ticket (its number in the link's order of packets); the
    // writers whose ticket is not yet written wait on the timer.
    std::vector<std::vector<char>> outbox;
    std::uint64_t packets_queued = 0;
    std::uint64_t packets_written = 0;
    boost::system::error_code write_error;
    // Writers whose packet is queued wait here; each finished write wakes them.
    boost::asio::steady_timer write_timer;
    event_server_t* server;

private:
    std::atomic<bool> ready{false};
    std::string remote;
};

}  // namespace event_server
}  // namespace application
