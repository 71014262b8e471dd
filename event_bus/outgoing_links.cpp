// This server's links to the other servers of the cluster: one attempt at a
// time per peer, each made of a TCP connection and the sending side of the
// handshake, retried for as long as the bus runs; and the announcement on a
// standing link that this server is ready to be reached over the peer's own.
#include "event_bus/event_server.h"
#include "event_bus/bus_timing.h"
#include "event_bus/server_list.h"

#include "support/logger.h"
#include "support/random.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/property_tree/ptree.hpp>

#include <chrono>

namespace application {

namespace asio = boost::asio;
namespace pt = boost::property_tree;
using asio::ip::tcp;

namespace {

constexpr auto after_refusal = std::chrono::milliseconds(100);
constexpr auto between_attempts = std::chrono::milliseconds(1000);
// The first refusals of a pair of servers that meet are part of their
// handshake; a link refused for longer than this is worth a line, and
// start-up stops waiting for it.
constexpr auto refusals_worth_a_line = std::chrono::seconds(10);
constexpr long connection_wait_log_interval_seconds = 60;
constexpr size_t token_size = 64;

// A handshake request the peer left unanswered: the peer hangs, it did not
// refuse.
struct handshake_timeout : std::runtime_error {
    using std::runtime_error::runtime_error;
};

std::string endpoint_text(const server_info_t& peer) {
    return "[" + peer.address + " : " + std::to_string(peer.port) + "]";
}

}  // namespace

asio::awaitable<void> event_server_t::reconnect(reconnection_ptr state, bool query) {
    co_await zyl::co_sleep(io_context, state->attempts == 1 ? after_refusal : between_attempts);
    try {
        co_await connect_outgoing(state, query);
    } catch (const std::exception& e) {
        log_connection_wait(state.get(), e.what());
    }
}

// One attempt. A failure before the link exists schedules the next attempt
// here; from then on the link's reader does it when the link ends.
asio::awaitable<void> event_server_t::connect_outgoing(reconnection_ptr state, bool query) {
    const server_info_t peer = state->peer;
    if (state->attempts == 0)
        g_log << "Establishes an outgoing message connection to the '" << peer.name << "' server ...";
    ++state->attempts;
    client_ptr link;
    std::string failure;
    try {
        link = co_await open_link(peer);
    } catch (const std::exception& e) {
        failure = e.what();
    }
    if (!failure.empty()) {
        settle_attempt(*state);
        if (!stopping) spawn(reconnect(state, query));
        throw std::runtime_error(failure);
    }
    spawn(read_connection(link, link_kind_t::outgoing, state, query));
    co_await complete_link(link, state, query);
}

asio::awaitable<event_server_t::client_ptr> event_server_t::open_link(server_info_t peer) {
    boost::system::error_code ec;
    const auto address = asio::ip::make_address(peer.address, ec);
    if (ec) throw std::runtime_error("The ip address is invalid. The configuration parameter 'servers' is incorrect");
    if (peer.port < 1 || peer.port > 65535)
        throw std::runtime_error("The port is invalid. The configuration parameter 'servers' is incorrect");

    auto socket = std::make_shared<tcp::socket>(io_context);
    auto timed_out = std::make_shared<bool>(false);
    auto limit = arm_deadline([socket, timed_out] {
        *timed_out = true;
        boost::system::error_code ignored;
        socket->close(ignored);
    });
    boost::system::error_code connect_error;
    co_await socket->async_connect(tcp::endpoint(address, static_cast<unsigned short>(peer.port)),
                                   asio::redirect_error(asio::use_awaitable, connect_error));
    limit->cancel();
    if (*timed_out) throw std::runtime_error("Connection timed out");
    if (connect_error) throw std::runtime_error(connect_error.message());
    co_return std::make_shared<client_t>(std::move(*socket), io_context, this, link_kind_t::outgoing);
}

std::shared_ptr<asio::steady_timer> event_server_t::arm_deadline(std::function<void()> on_expiry) {
    auto timer = std::make_shared<asio::steady_timer>(io_context, event_server::handshake_limit);
    spawn([](std::shared_ptr<asio::steady_timer> limit, std::function<void()> expire) -> asio::awaitable<void> {
        boost::system::error_code cancelled;
        co_await limit->async_wait(asio::redirect_error(asio::use_awaitable, cancelled));
        if (!cancelled) expire();
    }(timer, std::move(on_expiry)));
    return timer;
}

// The handshake on a connected link. Its failures end the attempt here: the
// link is closed, and its reader's end starts the next one.
asio::awaitable<void> event_server_t::complete_link(client_ptr link, reconnection_ptr state, bool query) {
    bool refused = false;
    std::string failure;
    try {
        link->address = process_address_t{link_kind_t::outgoing, "", -1, state->peer.name};
        if (query) co_await query_own_address(link, state);
        refused = true;
        co_await request_connection(link);
        refused = false;
        link->handshake_done = true;
        if (query) co_await fetch_server_list(link);
        link->set_ready();
        register_link(link);
        spawn_ready_notifier(link);
        g_log << "Outgoing message connection to '" << state->peer.name << "' server " << endpoint_text(state->peer)
              << " established";
        record_success(*state);
        g_log << "Outgoing message connection established with '" << state->peer.name << "' server";
    } catch (const handshake_timeout& e) {
        failure = e.what();
        refused = false;
    } catch (const std::exception& e) {
        failure = e.what();
    }
    if (failure.empty()) co_return;
    link->close();
    record_failure(*state, failure, refused);
}

asio::awaitable<void> event_server_t::query_own_address(client_ptr link, reconnection_ptr state) {
    const std::string& peer = state->peer.name;
    pt::ptree request;
    request.put("name", "initiaize_zylserver_get_port");
    request.put("server", server->bus_config().server_name);
    co_await handshake_request(link, request);
    int port = 0;
    try {
        port = request.get<int>("port");
    } catch (const std::exception&) {
    }
    if (port < 1 || port > 65535)
        throw std::runtime_error("Invalid port value specified when connecting to '" + peer + "' server");
    const std::string address = request.get<std::string>("address", "");
    if (address.empty())
        throw std::runtime_error("Invalid IP address specified when connecting to '" + peer + "' server");
    if (state->on_address) co_await state->on_address(state.get(), port, address);
}

// A request of the handshake: a server's link names no handler and no
// process.
pt::ptree event_server_t::handshake_body(const std::string& name) const {
    pt::ptree request;
    request.put("name", name);
    request.put("handler", "");
    request.put("process_index", -1);
    request.put("server", server->bus_config().server_name);
    return request;
}

// Both sides prove that they met before: this server's token for the peer,
// and the peer's token for this server once this server has learned it.
asio::awaitable<void> event_server_t::request_connection(client_ptr link) {
    const std::string& peer = link->address.server;
    pt::ptree request = handshake_body("zylserver_initiaize_connection");
    {
        std::lock_guard lock(tokens_mutex);
        auto own = self_tokens.find(peer);
        if (own == self_tokens.end()) own = self_tokens.emplace(peer, zyl::random_wire_text(token_size)).first;
        request.put("self_token", own->second);
        if (auto learned = external_tokens.find(peer); learned != external_tokens.end())
            request.put("token", learned->second);
    }
    co_await handshake_request(link, request);
}

asio::awaitable<void> event_server_t::fetch_server_list(client_ptr link) {
    const std::string& peer = link->address.server;
    pt::ptree request = handshake_body("zylserver_get_environment");
    co_await handshake_request(link, request);
    std::vector<server_info_t> list;
    try {
        list = read_server_list(request, server->bus_config().server_name);
    } catch (const std::exception& e) {
        throw std::runtime_error("Invalid server list from the '" + peer + "' server: " + e.what());
    }
    std::unique_lock lock(servers_mutex);
    servers = std::move(list);
}

asio::awaitable<void> event_server_t::handshake_request(client_ptr link, pt::ptree& tree) {
    const std::string name = tree.get<std::string>("name");
    auto timed_out = std::make_shared<bool>(false);
    // Closing the link answers the request with a broken connection.
    auto limit = arm_deadline([link, timed_out] {
        *timed_out = true;
        link->close();
    });
    std::string failure;
    try {
        co_await co_send_message(link, tree);
    } catch (const std::exception& e) {
        failure = e.what();
    }
    limit->cancel();
    if (*timed_out) throw handshake_timeout("Timeout for server message '" + name + "'");
    if (!failure.empty()) throw std::runtime_error(failure);
    if (stopping) throw std::runtime_error("The event server is stopping");
}

// Stored before anyone waiting for the link is woken, so nothing woken finds
// it missing. A link of an earlier attempt under the same key is let go.
void event_server_t::register_link(const client_ptr& link) {
    std::unique_lock lock(clients_mutex);
    clients[link->address] = link;
}

void event_server_t::record_success(reconnection_state_t& state) {
    std::lock_guard lock(state.mutex);
    state.connected = true;
    state.attempts = 0;
    state.refused_since.reset();
    state.last_log_time = {};
    state.connecting = false;
    state.condition.notify_all();
}

// A refused connection request is retried soon and keeps start-up waiting
// for this peer: refusals are how two servers meet. Refusals that go on, and
// any other failure, settle the attempt and are logged at the rate of the
// connection-wait lines.
void event_server_t::record_failure(reconnection_state_t& state, const std::string& text, bool refused) {
    if (!refused) {
        settle_attempt(state);
        log_connection_wait(&state, text);
        return;
    }
    state.attempts = 1;
    const auto now = std::chrono::steady_clock::now();
    if (!state.refused_since) state.refused_since = now;
    if (now - *state.refused_since < refusals_worth_a_line) return;
    settle_attempt(state);
    log_connection_wait(&state, "The connection request was refused (" + text + ")");
}

void event_server_t::settle_attempt(reconnection_state_t& state) {
    std::lock_guard lock(state.mutex);
    state.connecting = false;
    state.condition.notify_all();
}

void event_server_t::log_connection_wait(reconnection_state_t* state, std::string error_text) {
    std::lock_guard lock(state->mutex);
    const auto now = std::chrono::system_clock::now();
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now - state->last_log_time).count();
    if ((seconds <= connection_wait_log_interval_seconds && state->attempts != 0) || !state->error.empty()) return;
    state->last_log_time = now;
    const server_info_t& peer = state->peer;
    g_err << "Error establishing a connection to the '" << peer.name << "' server for outgoing message "
          << endpoint_text(peer) << ": " << error_text;
    g_log << "Waiting for connection to '" << peer.name << "' server " << endpoint_text(peer) << " ...";
}

void event_server_t::spawn_ready_notifier(client_ptr link) { spawn(ready_notifier(std::move(link))); }

// Told once per link, when this server has started, the link stands and the
// peer's link back stands too: from then on the peer routes to this server.
asio::awaitable<void> event_server_t::ready_notifier(client_ptr link) {
    while (true) {
        if (link->closed || stopping) co_return;
        if (link->is_ready() && started && reverse_link_ready(link->address)) break;
        co_await zyl::co_sleep(io_context, event_server::poll_step);
    }
    {
        std::unique_lock lock(link->mutex);
        if (link->ready_sent) co_return;
        link->ready_sent = true;
    }
    pt::ptree request;
    request.put("name", "initiaize_zylserver_ready");
    try {
        co_await co_send_message(link, request);
    } catch (const std::exception& e) {
        g_err << "Failed send initiaize_zylserver_ready event: " << e.what();
    }
}

bool event_server_t::reverse_link_ready(const process_address_t& outgoing) {
    std::unique_lock lock(clients_mutex);
    auto it = clients.find(
        process_address_t{link_kind_t::incoming, outgoing.handler, outgoing.process_index, outgoing.server});
    return it != clients.end() && it->second->is_ready();
}

}  // namespace application
