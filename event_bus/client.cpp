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
      remote(remote_text(socket)) {
    // Requests and answers are small and awaited: each goes out at once
    // rather than waiting for the acknowledgement of the one before.
    boost::system::error_code ignored;
    socket.set_option(boost::asio::ip::tcp::no_delay(true), ignored);
}

void client_t::close() {
    if (closed) return;
    closed = true;
    try {
        boost::system::error_code ec;
        socket.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ec);
        socket.close(ec);
        server->locker_remove_client(address);
    } catch (...) {
    }
}

void client_t::set_ready() {
    ready.store(true, std::memory_order_release);
    server->locker_add_client(address);
}

}  // namespace application::event_server
