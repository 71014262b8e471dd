// This server's links to the other servers of the cluster: one attempt at a
// time per peer, each made of a TCP connection, the sending side of the
// handshake and, once the link stands, its life; retried for as long as the
// bus runs. And the announcement on a standing link that this server is
// ready to be reached over the peer's own.
#include "event_bus/event_server.h"
#include "event_bus/bus_timing.h"
#include "event_bus/server_list.h"

#include "support/logger.h"
#include "support/random.h"
#include "support/socket.h"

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
using event_server::link_state_t;

namespace {

// A refused connection request is how two servers that meet learn each
// other's token, so the next one follows soon; so does the first attempt
// after a failure since the link last stood. Any other attempt waits a
// second after the one before.
constexpr auto after_refusal = std::chrono::milliseconds(100);
constexpr auto between_attempts = std::chrono::milliseconds(1000);
// The first refusals of a pair of servers that meet are part of their
// handshake; a link refused for longer than this is worth a line, and
// start-up stops waiting for it.
constexpr auto refusals_worth_a_line = std::chrono::seconds(10);
constexpr long connection_wait_log_interval_seconds = 60;
constexpr size_t token_size = 64;

const zyl::net::liveness_t cluster_link_liveness{
    event_server::link_idle_before_probes, event_server::link_probe_interval, event_server::link_unanswered_probes,
    event_server::link_unacknowledged_limit};

std::string endpoint_text(const server_info_t& peer) {
    return "[" + peer.address + " : " + std::to_string(peer.port) + "]";
}

std::chrono::milliseconds retry_delay(const reconnection_state_t& state) {
    const bool soon = state.last_outcome == attempt_outcome_t::refused || state.attempts == 1;
    return soon ? after_refusal : between_attempts;
}

}  // namespace

void event_server_t::watch_cluster_link(tcp::socket& socket) {
    try {
        zyl::net::watch_liveness(socket.native_handle(), cluster_link_liveness);
    } catch (const std::exception& e) {
        g_wrn << "A message connection between servers is not watched for a silent peer: " << e.what();
    }
}

// The one place that starts attempts: the next follows when the last one
// is over, after the delay its outcome calls for.
asio::awaitable<void> event_server_t::keep_linked(reconnection_ptr state, bool query) {
    while (!stopping) co_await reconnect(state, query);
}

asio::awaitable<void> event_server_t::reconnect(reconnection_ptr state, bool query) {
    co_await zyl::co_sleep(io_context, retry_delay(*state));
    if (stopping) co_return;
    try {
        co_await connect_outgoing(state, query);
    } catch (const std::exception& e) {
        log_connection_wait(state.get(), e.what());
    }
}

// One attempt. It ends when the link could not be made (raised, for the
// caller to report), when its handshake failed, or when the link, having
// stood, ends; in the last two cases once its reader has let it go.
asio::awaitable<void> event_server_t::connect_outgoing(reconnection_ptr state, bool query) {
    const server_info_t peer = state->peer;
    if (state->attempts == 0)
        g_log << "Establishes an outgoing message connection to the '" << peer.name << "' server ...";
    ++state->attempts;
    auto link = std::make_shared<client_t>(tcp::socket(io_context), io_context, this, link_kind_t::outgoing);
    link->address = process_address_t{link_kind_t::outgoing, "", -1, peer.name};
    const std::string failure = co_await open_link(link, *state);
    if (!failure.empty()) {
        link->close();
        state->last_outcome = attempt_outcome_t::failed;
        settle_attempt(*state);
        throw std::runtime_error(failure);
    }
    link->move_to(link_state_t::handshaking);
    spawn(read_connection(link, link_kind_t::outgoing));
    co_await complete_link(link, state, query);
    co_await until_ended(link);
}

// Connects the link, from this server's own listed address where it can.
// The failure's text, or "" once connected.
asio::awaitable<std::string> event_server_t::open_link(client_ptr link, reconnection_state_t& state) {
    const server_info_t& peer = state.peer;
    boost::system::error_code ec;
    const auto address = asio::ip::make_address(peer.address, ec);
    if (ec) co_return "The ip address is invalid. The configuration parameter 'servers' is incorrect";
    if (peer.port < 1 || peer.port > 65535)
        co_return "The port is invalid. The configuration parameter 'servers' is incorrect";
    const tcp::endpoint remote(address, static_cast<unsigned short>(peer.port));
    link->socket.open(remote.protocol(), ec);
    if (ec) co_return ec.message();
    bind_own_address(link->socket, remote, state);

    auto timed_out = std::make_shared<bool>(false);
    // Only a connection still being made is given up: one that completed in
    // the same turn stands.
    auto limit = arm_deadline(event_server::handshake_limit, [link, timed_out] {
        if (link->state() != link_state_t::connecting) return;
        *timed_out = true;
        boost::system::error_code ignored;
        link->socket.cancel(ignored);
    });
    co_await link->socket.async_connect(remote, asio::redirect_error(asio::use_awaitable, ec));
    limit->cancel();
    if (ec) co_return *timed_out ? std::string("Connection timed out") : ec.message();
    link->note_connected();
    watch_cluster_link(link->socket);
    co_return std::string();
}

// The peer takes a link only from the address "servers" gives this server,
// so the link leaves from there when this machine has that address.
void event_server_t::bind_own_address(tcp::socket& socket, const tcp::endpoint& remote, reconnection_state_t& state) {
    const auto own = own_listed_address();
    if (!own || own->is_unspecified() || own->is_v4() != remote.address().is_v4()) return;
    zyl::net::defer_port_choice(socket.native_handle());
    boost::system::error_code ec;
    socket.bind(tcp::endpoint(*own, 0), ec);
    if (!ec || state.bind_failure_said) return;
    state.bind_failure_said = true;
    g_wrn << "Can't bind the outgoing message connection to the '" << state.peer.name << "' server to this server's "
          << "address " << own->to_string() << " (" << ec.message() << "); it leaves from any address";
}

std::optional<asio::ip::address> event_server_t::own_listed_address() {
    const auto& config = server->bus_config();
    std::shared_lock lock(servers_mutex);
    const auto& list = servers.empty() ? config.servers : servers;
    for (const auto& entry : list) {
        if (entry.name != config.server_name) continue;
        boost::system::error_code ec;
        auto address = asio::ip::make_address(entry.address, ec);
        if (!ec) return address;
    }
    return std::nullopt;
}

std::shared_ptr<asio::steady_timer> event_server_t::arm_deadline(std::chrono::steady_clock::duration after,
                                                                 std::function<void()> on_expiry) {
    auto timer = std::make_shared<asio::steady_timer>(io_context, after);
    spawn([](std::shared_ptr<asio::steady_timer> limit, std::function<void()> expire) -> asio::awaitable<void> {
        boost::system::error_code cancelled;
        co_await limit->async_wait(asio::redirect_error(asio::use_awaitable, cancelled));
        if (!cancelled) expire();
    }(timer, std::move(on_expiry)));
    return timer;
}

// The handshake on a connected link, with its outcome recorded for the next
// attempt. A link that fails it is closed.
asio::awaitable<void> event_server_t::complete_link(client_ptr link, reconnection_ptr state, bool query) {
    attempt_outcome_t outcome = attempt_outcome_t::failed;
    std::string failure;
    try {
        if (query) co_await query_own_address(link, state);
        outcome = attempt_outcome_t::refused;
        co_await request_connection(link);
        outcome = attempt_outcome_t::failed;
        link->move_to(link_state_t::accepted);
        if (query) co_await fetch_server_list(link);
        // The peer may have closed the link right behind its last answer.
        if (!link->move_to(link_state_t::ready)) throw std::runtime_error("Connection broken");
        register_link(link);
        spawn_ready_notifier(link);
        record_success(*state);
        co_return;
    } catch (const request_timeout& e) {
        // A peer that leaves the request unanswered hangs; it did not refuse.
        failure = e.what();
        outcome = attempt_outcome_t::failed;
    } catch (const std::exception& e) {
        failure = e.what();
    }
    link->close();
    record_failure(*state, failure, outcome);
}

asio::awaitable<void> event_server_t::until_ended(client_ptr link) {
    std::unique_lock lock(link->mutex);
    while (!link->disconnected && !stopping) co_await link->condition.co_wait(lock, asio::use_awaitable);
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
    co_await co_send_message(link, tree, handshake_answer_limit);
    if (stopping) throw std::runtime_error("The event server is stopping");
}

// Stored before anyone waiting for the link is woken, so nothing woken finds
// it missing. A link of an earlier attempt under the same key is let go.
void event_server_t::register_link(const client_ptr& link) {
    std::unique_lock lock(clients_mutex);
    clients[link->address] = link;
}

void event_server_t::record_success(reconnection_state_t& state) {
    const server_info_t& peer = state.peer;
    g_log << "Outgoing message connection to '" << peer.name << "' server " << endpoint_text(peer) << " established";
    state.attempts = 0;
    state.last_outcome = attempt_outcome_t::completed;
    state.refused_since.reset();
    {
        std::lock_guard lock(state.mutex);
        state.connected = true;
        state.last_log_time = {};
        state.connecting = false;
        state.condition.notify_all();
    }
    g_log << "Outgoing message connection established with '" << peer.name << "' server";
}

// A refused connection request keeps start-up waiting for this peer:
// refusals are how two servers meet. Refusals that go on, and any other
// failure, settle the attempt and are logged at the rate of the
// connection-wait lines.
void event_server_t::record_failure(reconnection_state_t& state, const std::string& text, attempt_outcome_t outcome) {
    state.last_outcome = outcome;
    if (outcome != attempt_outcome_t::refused) {
        settle_attempt(state);
        log_connection_wait(&state, text);
        return;
    }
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
        if (link->closed() || stopping) co_return;
        if (link->is_ready() && started && reverse_link_ready(link->address)) break;
        co_await zyl::co_sleep(io_context, event_server::poll_step);
    }
    if (link->ready_sent) co_return;
    link->ready_sent = true;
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
