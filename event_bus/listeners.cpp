// The bus's two listeners: the control port on 127.0.0.1 for this server's
// workers, and the cluster port for the other servers' links.
#include "event_bus/event_server.h"
#include "event_bus/bus_timing.h"

#include "support/logger.h"
#include "support/rate_limit.h"
#include "support/socket.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <optional>
#include <string>

namespace application {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// A listener short of descriptors or memory accepts again once a link has
// ended, or after this long.
constexpr auto accept_retry_limit = std::chrono::milliseconds(1000);
constexpr auto accept_failure_log_interval = std::chrono::minutes(1);

zyl::net::accept_failure_t classify(const boost::system::error_code& ec) {
    if (ec.category() != boost::system::system_category()) return zyl::net::accept_failure_t::listener;
    return zyl::net::classify_accept_failure(ec.value());
}

}  // namespace

// A listener that fails once it listens is never silent: the failure is said
// and the server stops, as after a failed accept.
asio::awaitable<void> event_server_t::run_listener(asio::awaitable<void> listener,
                                                   std::shared_ptr<running_state_t> state) {
    std::optional<std::string> failure;
    try {
        co_await std::move(listener);
    } catch (const std::exception& e) {
        failure = e.what();
    } catch (...) {
        failure = "Unknow error";
    }
    if (!state->started.load(std::memory_order_acquire)) {
        state->error = failure.value_or("");
        state->started.store(true, std::memory_order_release);
    } else if (failure && !stopping) {
        g_err << "Server control accept error: " << *failure;
        server->request_stop();
    }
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

// Every accepted link gets its reader; a peer's link also a watchdog and the
// watch for a silent peer. Failures that pass are said at most once a minute
// together: after one that belonged to the waiting connection (or to
// admitting it) the next accept follows at once, after a shortage of
// descriptors or memory once a link has ended. A broken listener stops the
// server and ends the loop; otherwise only a stop ends it.
asio::awaitable<void> event_server_t::accept_links(tcp::acceptor& acceptor, link_kind_t kind) {
    zyl::rate_limit_t passing_failures(accept_failure_log_interval);
    while (!stopping) {
        boost::system::error_code ec;
        tcp::socket socket = co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
        if (stopping) break;
        if (!ec) {
            admit_link(std::move(socket), kind, passing_failures);
            continue;
        }
        const auto failure = classify(ec);
        if (failure == zyl::net::accept_failure_t::listener) {
            g_err << "Server control accept error: " << ec.message();
            server->request_stop();
            co_return;
        }
        if (passing_failures.allow()) g_err << "Server control accept error: " << ec.message();
        if (failure == zyl::net::accept_failure_t::shortage) co_await wait_for_link_end(accept_retry_limit);
    }
}

// A stranger may hold links on the cluster port until the handshake's time
// runs out, so only so many are kept at once; one beyond them is closed. A
// link that cannot be admitted (memory short, its reader not started) is
// closed and gives its place back; the listener goes on with the next.
void event_server_t::admit_link(tcp::socket socket, link_kind_t kind, zyl::rate_limit_t& failures) {
    const bool from_peer = kind == link_kind_t::incoming;
    if (from_peer && unaccepted_peer_links >= unaccepted_peer_link_limit) {
        if (crowd_warnings.allow())
            g_wrn << "Too many message connections are waiting for their handshake on the cluster port: one "
                     "more was closed at once";
        boost::system::error_code ignored;
        socket.close(ignored);
        return;
    }
    client_ptr client;
    try {
        if (from_peer) watch_cluster_link(socket);
        client = std::make_shared<client_t>(std::move(socket), io_context, this, kind);
        // Counted until the link leaves its handshake, by any way, its close
        // below included.
        if (from_peer) ++unaccepted_peer_links;
        if (admission_fault) admission_fault(kind);
        spawn(read_connection(client, kind));
        if (from_peer) spawn(init_watchdog(client));
    } catch (const std::exception& e) {
        if (client) {
            client->close();
        } else {
            boost::system::error_code ignored;
            socket.close(ignored);
        }
        if (failures.allow()) g_err << "Server control accept error: " << e.what();
    }
}

// Resumes once a link ends, or after `most`.
asio::awaitable<void> event_server_t::wait_for_link_end(std::chrono::milliseconds most) {
    asio::steady_timer timer(io_context, most);
    link_end_waiters.push_back(&timer);
    boost::system::error_code ignored;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    std::erase(link_end_waiters, &timer);
}

void event_server_t::wake_accept_loops() {
    for (auto* timer : link_end_waiters) timer->cancel();
}

asio::awaitable<void> event_server_t::init_watchdog(client_ptr client) {
    co_await zyl::co_sleep(io_context, event_server::handshake_limit);
    if (client->is_ready() || client->closed()) co_return;
    say_unready_link();
    client->close();
}

// Anyone who reaches the cluster port can open links that never shake hands,
// again each time they are closed: past the first lines of a minute, the
// links closed so are said as one count a minute.
void event_server_t::say_unready_link() {
    if (unready_link_lines.allow()) {
        g_err << "Incomming connection system messages has not had time to connect in 10 seconds ";
        return;
    }
    if (unready_link_lines.held_back() == 1) spawn(say_unready_link_count());
}

asio::awaitable<void> event_server_t::say_unready_link_count() {
    co_await zyl::co_sleep(io_context, unready_link_lines.interval_end() - zyl::burst_limit_t::clock::now());
    g_err << unready_link_lines.take_held_back()
          << " more incomming connections were closed in the last minute: their system messages had not had "
             "time to connect in 10 seconds";
}

}  // namespace application
