// The bus's two listeners: the control port on 127.0.0.1 for this server's
// workers, and the cluster port for the other servers' links.
#include "event_bus/event_server.h"
#include "event_bus/bus_timing.h"

#include "support/logger.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace application {

namespace asio = boost::asio;
using asio::ip::tcp;

asio::awaitable<void> event_server_t::run_listener(asio::awaitable<void> listener,
                                                   std::shared_ptr<running_state_t> state) {
    try {
        co_await std::move(listener);
    } catch (const std::exception& e) {
        state->error = e.what();
    }
    state->started.store(true, std::memory_order_release);
}

void event_server_t::start_incoming_listener(const server_info_t& own) {
    auto state = std::make_shared<running_state_t>();
    spawn(run_listener(listen_incoming(own, state), state));
    wait_until_started(state);
}

asio::awaitable<void> event_server_t::co_start_incoming_listener(server_info_t own) {
    auto state = std::make_shared<running_state_t>();
    spawn(run_listener(listen_incoming(own, state), state));
    while (!state->started.load(std::memory_order_acquire)) co_await zyl::co_sleep(io_context, event_server::poll_step);
    if (!state->error.empty()) throw std::runtime_error(state->error);
}

asio::awaitable<void> event_server_t::open_cluster_port_once(reconnection_state_t* state, int port,
                                                             std::string address) {
    // Later links to the main server learn the same and change nothing.
    if (!state->listener_pending) co_return;
    state->listener_pending = false;
    std::string failure;
    // Named, not a temporary of the co_await: the compiler destroys such a
    // temporary twice.
    const server_info_t own{server->bus_config().server_name, address, port};
    try {
        co_await co_start_incoming_listener(own);
    } catch (const std::exception& e) {
        failure = e.what();
    }
    if (failure.empty()) co_return;
    std::lock_guard lock(state->mutex);
    state->error = failure;
    state->condition.notify_all();
}

asio::awaitable<void> event_server_t::listen_control(std::shared_ptr<running_state_t> state) {
    g_log << "Start listening control port " << inner_control_port << " for the local event server";
    tcp::acceptor acceptor(io_context);
    try {
        open_acceptor(acceptor, tcp::endpoint(asio::ip::make_address("127.0.0.1"),
                                              static_cast<unsigned short>(inner_control_port)));
    } catch (const std::exception& e) {
        throw std::runtime_error(std::string("Error listening on local meessage port: ") + e.what());
    }
    state->started.store(true, std::memory_order_release);
    co_await accept_links(acceptor, link_kind_t::worker);
}

// Every link accepted here must identify itself with its handshake; until
// then only the handshake passes, and a link that stays silent is closed.
asio::awaitable<void> event_server_t::listen_incoming(server_info_t own, std::shared_ptr<running_state_t> state) {
    if (own.port < 1 || own.port > 65535)
        throw std::runtime_error(
            "Incorrect port is in a connection info for this server in the \"servers\" configuration parameter");
    boost::system::error_code parse_error;
    const auto address = asio::ip::make_address(own.address, parse_error);
    if (parse_error)
        throw std::runtime_error("The ip address is invalid. the configuration parameter 'servers' is incorrect");
    tcp::acceptor acceptor(io_context);
    try {
        open_acceptor(acceptor, tcp::endpoint(address, static_cast<unsigned short>(own.port)));
    } catch (const boost::system::system_error& e) {
        throw std::runtime_error("Incomming port listening error: " + e.code().message());
    }
    state->started.store(true, std::memory_order_release);
    co_await accept_links(acceptor, link_kind_t::incoming);
}

void event_server_t::open_acceptor(tcp::acceptor& acceptor, const tcp::endpoint& endpoint) {
    acceptor.open(endpoint.protocol());
    acceptor.set_option(tcp::acceptor::reuse_address(true));
    if (endpoint.address().is_v6()) acceptor.set_option(asio::ip::v6_only(true));
    acceptor.bind(endpoint);
    acceptor.listen(asio::socket_base::max_listen_connections);
}

// Every accepted link gets its reader; a peer's link also a watchdog. A
// failed accept stops the whole server.
asio::awaitable<void> event_server_t::accept_links(tcp::acceptor& acceptor, link_kind_t kind) {
    while (!stopping) {
        try {
            tcp::socket socket = co_await acceptor.async_accept(asio::use_awaitable);
            auto client = std::make_shared<client_t>(std::move(socket), io_context, this, kind);
            spawn(read_connection(client, kind));
            if (kind == link_kind_t::incoming) spawn(init_watchdog(client));
        } catch (const std::exception& e) {
            if (stopping) break;
            g_err << "Server control accept error: " << e.what();
            server->request_stop();
            break;
        }
    }
}

asio::awaitable<void> event_server_t::init_watchdog(client_ptr client) {
    co_await zyl::co_sleep(io_context, event_server::handshake_limit);
    if (client->is_ready() || client->closed) co_return;
    g_err << "Incomming connection system messages has not had time to connect in 10 seconds ";
    client->close();
}

}  // namespace application
