#include "event_bus/client.h"

#include "event_bus/event_server.h"

namespace application::event_server {

namespace {

std::string remote_text(boost::asio::ip::tcp::socket& socket) {
    boost::system::error_code ec;
    auto endpoint = socket.remote_endpoint(ec);
    if (ec) return {};
    auto address = endpoint.address();
    // A peer that reaches an IPv6 socket over IPv4 is compared as IPv4.
    if (address.is_v6() && address.to_v6().is_v4_mapped())
        return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, address.to_v6()).to_string();
    return address.to_string();
}

}  // namespace

client_t::client_t(boost::asio::ip::tcp::socket socket_, boost::asio::io_context& ctx, event_server_t* server,
                   link_kind_t kind)
    : socket(std::move(socket_)),
      kind(kind),
      condition(ctx),
      write_timer(ctx, boost::asio::steady_timer::time_point::max()),
      server(server),
      current(socket.is_open() ? link_state_t::handshaking : link_state_t::connecting) {
    if (socket.is_open()) note_connected();
}

void client_t::note_connected() {
    remote = remote_text(socket);
    // Requests and answers are small and awaited: each goes out at once
    // rather than waiting for the acknowledgement of the one before.
    boost::system::error_code ignored;
    socket.set_option(boost::asio::ip::tcp::no_delay(true), ignored);
}

bool client_t::can_move(link_state_t from, link_state_t to) {
    switch (to) {
        case link_state_t::connecting: return false;
        case link_state_t::handshaking: return from == link_state_t::connecting;
        case link_state_t::accepted: return from == link_state_t::handshaking;
        // A link that identifies itself anew stays ready under its new name.
        case link_state_t::ready:
            return from == link_state_t::handshaking || from == link_state_t::accepted || from == link_state_t::ready;
        case link_state_t::announced: return from == link_state_t::ready;
        case link_state_t::closed: return from != link_state_t::closed;
    }
    return false;
}

bool client_t::move_to(link_state_t next) {
    const link_state_t from = state();
    if (!can_move(from, next)) return false;
    current.store(next, std::memory_order_release);
    if (next == link_state_t::closed) close_socket();
    try {
        server->on_link_moved(*this, from, next);
    } catch (...) {
    }
    return true;
}

void client_t::close_socket() {
    boost::system::error_code ec;
    socket.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ec);
    socket.close(ec);
}

}  // namespace application::event_server
