// The requests the bus carries out itself: link set-up, cluster queries,
// readiness of peer links, restarts of workers, and cluster event locks.
#include "event_bus/event_server.h"
#include "event_bus/bus_timing.h"
#include "event_bus/server_list.h"

#include "support/logger.h"
#include "support/random.h"

#include <algorithm>
#include <chrono>
#include <optional>

namespace application {

namespace asio = boost::asio;
namespace pt = boost::property_tree;

namespace {

constexpr auto refusal_warning_interval = std::chrono::minutes(1);
constexpr size_t refusal_warning_addresses = 1024;

}  // namespace

void event_server_t::replace_body(message_t& message, const pt::ptree& body) {
    const std::string text = event_server::compact_json(body);
    message.data.resize(header_size);
    message.data.insert(message.data.end(), text.begin(), text.end());
    message.header.size = static_cast<std::uint32_t>(text.size());
}

const event_server_t::system_table_t& event_server_t::system_handlers() {
    static const system_table_t table = {
        {"zylserver_restart_processes", &event_server_t::on_restart_processes},
        {"initiaize_zylserver_ready", &event_server_t::on_peer_ready},
        {"initiaize_zylserver_get_port", &event_server_t::on_get_port},
        {"zylserver_initiaize_connection", &event_server_t::on_initialize_connection},
        {"zylserver_get_environment", &event_server_t::on_get_environment},
        {"zylserver_lock_event", &event_server_t::on_lock_event},
        {"zylserver_unlock_event", &event_server_t::on_unlock_event},
    };
    return table;
}

// The request's body is its answer, as the handler leaves it; a name that
// has no handler is answered unchanged.
asio::awaitable<void> event_server_t::process_system_message(client_ptr client, message_ptr message, link_kind_t type) {
    system_request_t request{client, message, {}, type};
    std::string name;
    try {
        request.body = event_server::json_from(message->data, header_size);
        name = request.body.get<std::string>("name");
    } catch (const std::exception& e) {
        throw std::runtime_error(std::string("Incorrect format message: ") + e.what());
    }
    const auto& handlers = system_handlers();
    if (auto handler = handlers.find(name); handler != handlers.end()) co_await (this->*(handler->second))(request);
}

asio::awaitable<void> event_server_t::on_restart_processes(system_request_t& request) {
    server->restart_processes(request.body.get<std::string>("handler", ""), request.body.get<std::string>("cause", ""));
    co_return;
}

asio::awaitable<void> event_server_t::on_peer_ready(system_request_t& request) {
    co_await mark_peer_ready(request.client);
}

// Tells a secondary server where its own cluster port is: at the address
// the main server sees it come from, on the port of its entry.
asio::awaitable<void> event_server_t::on_get_port(system_request_t& request) {
    const std::string sender = request.body.get<std::string>("server", "");
    const std::string& address = request.client->remote_address();
    std::optional<int> port;
    {
        std::shared_lock lock(servers_mutex);
        for (const auto& entry : servers) {
            if (entry.name == sender && same_address(entry.address, address)) {
                port = entry.port;
                break;
            }
        }
    }
    if (!port) {
        if (warn_about_refusal("undeclared", address))
            g_wrn << "An initiaize_zylserver_get_port message was received from a server not declared in the "
                     "configuration ["
                  << address << "]";
        request.client->close();
    }
    request.body.put("port", port.value_or(0));
    request.body.put("address", address);
    replace_body(*request.message, request.body);
    co_return;
}

asio::awaitable<void> event_server_t::on_initialize_connection(system_request_t& request) {
    accept_connection(request.client, request.body, request.type);
    co_return;
}

asio::awaitable<void> event_server_t::on_get_environment(system_request_t& request) {
    const auto& config = server->bus_config();
    pt::ptree list;
    for (const auto& entry : config.servers) {
        pt::ptree item;
        item.put("name", entry.name);
        item.put("address", entry.address);
        item.put("port", entry.port);
        list.push_back({"", item});
    }
    pt::ptree handlers;
    for (const auto& handler : config.handlers) handlers.push_back({"", pt::ptree(handler)});
    request.body.put_child("servers", list);
    request.body.put_child("selfHandlers", handlers);
    replace_body(*request.message, request.body);
    co_return;
}

// Only a peer server forwards cluster locks, and it holds them under its own
// link's identity, whatever the body claims.
asio::awaitable<void> event_server_t::on_lock_event(system_request_t& request) {
    try {
        if (request.type != link_kind_t::incoming)
            throw std::runtime_error("the request did not come from a server of the cluster");
        const auto& body = request.body;
        body.get<std::string>("server");
        auto counter = body.get<std::uint16_t>("counter");
        auto key = body.get<std::string>("key");
        auto lock_id = body.get<std::string>("event_lock_id");
        auto event_name = body.get<std::string>("event_name");
        auto handler = body.get<std::string>("handler");
        co_await locker->lock(event_server::lock_scope_t::cluster, request.client->address, handler.c_str(),
                              event_name.c_str(), lock_id.c_str(), key.c_str(), counter);
    } catch (const std::exception& e) {
        throw std::runtime_error(std::string("Invalid process 'zylserver_lock_event' event: ") + e.what());
    }
}

asio::awaitable<void> event_server_t::on_unlock_event(system_request_t& request) {
    try {
        if (request.type != link_kind_t::incoming)
            throw std::runtime_error("the request did not come from a server of the cluster");
        const auto& body = request.body;
        auto key = body.get<std::string>("key");
        auto lock_id = body.get<std::string>("event_lock_id");
        auto event_name = body.get<std::string>("event_name");
        auto handler = body.get<std::string>("handler");
        co_await locker->unlock(event_server::lock_scope_t::cluster, handler.c_str(), event_name.c_str(),
                                lock_id.c_str(), key.c_str());
    } catch (const std::exception& e) {
        throw std::runtime_error(std::string("Invalid process 'zylserver_unlock_event' event: ") + e.what());
    }
}

// The peer routes to this server from now on, so this server may route to
// it: its own link to the peer carries routed messages once it stands. The
// peer can announce itself while that link is still in its handshake (the
// peer accepted it before this side finished), so it gets the handshake's
// time to stand.
asio::awaitable<void> event_server_t::mark_peer_ready(client_ptr incoming) {
    const process_address_t outgoing{link_kind_t::outgoing, "", -1, incoming->address.server};
    const auto deadline = std::chrono::steady_clock::now() + event_server::handshake_limit;
    const bool from_peer = incoming->address.type == link_kind_t::incoming;
    for (;;) {
        if (auto link = find_client(outgoing); link && link->is_ready()) {
            link->move_to(event_server::link_state_t::announced);
            co_return;
        }
        if (!from_peer || stopping || incoming->closed() || std::chrono::steady_clock::now() >= deadline)
            throw std::runtime_error(
                "A connection ready event has been received but there is no outcoming message connection [" +
                incoming->remote_address() + "]");
        co_await zyl::co_sleep(io_context, event_server::poll_step);
    }
}

// The handshake of a new link. The identity is given to the link only once
// it is accepted, so a refused claim never touches the link it names.
void event_server_t::accept_connection(const client_ptr& client, const pt::ptree& body, link_kind_t type) {
    process_address_t identity;
    std::string self_token, token;
    try {
        identity.type = type;
        identity.handler = body.get<std::string>("handler");
        identity.process_index = body.get<int>("process_index");
        identity.server = body.get<std::string>("server", "");
        self_token = body.get<std::string>("self_token", "");
        token = body.get<std::string>("token", "");
    } catch (const std::exception& e) {
        client->close();
        throw std::runtime_error(std::string("Incorrect format message: ") + e.what());
    }

    // Only the side that connected identifies itself: a worker on the control
    // port, taken at its word, or a peer server on the cluster port.
    const bool accepted = type == link_kind_t::worker ||
                          (type == link_kind_t::incoming && accept_peer(client, identity, self_token, token));
    if (!accepted) {
        client->close();
        return;
    }

    if (type == link_kind_t::incoming)
        g_log << "Incoming message connection to '" << identity.server << "' server [" << client->remote_address()
              << "] established";

    // A live link under the same identity is closed and settled first, so
    // nothing that waits for the old link is taken for the new one.
    client_ptr previous = find_client(identity);
    if (previous && previous != client) {
        previous->close();
        on_client_disconnected(previous);
    }
    std::unique_lock lock(clients_mutex);
    if (client->address.type != link_kind_t::none && client->address != identity) {
        // A link that identifies itself anew leaves its old registration.
        auto old = clients.find(client->address);
        if (old != clients.end() && old->second == client) clients.erase(old);
        locker_remove_client(client->address);
    }
    client->address = identity;
    // A link closed meanwhile is not registered.
    if (!client->move_to(event_server::link_state_t::ready)) return;
    clients[identity] = client;
    lock.unlock();
    if (type == link_kind_t::incoming) announce_again(identity.server);
}

// A peer's new link to this server comes from a new outgoing link of the
// peer's, which routes nothing until this server tells it, over its own
// link to the peer, that it is ready: that link is announced once more.
void event_server_t::announce_again(const std::string& peer) {
    client_ptr outgoing = find_client(process_address_t{link_kind_t::outgoing, "", -1, peer});
    if (!outgoing) return;
    outgoing->ready_sent = false;
    spawn_ready_notifier(outgoing);
}

// A server that keeps being refused tries again every second or sooner; each
// reason is named once a minute per address. The record stays small: the
// entries not named for a minute are forgotten once it grows.
bool event_server_t::warn_about_refusal(const char* reason, const std::string& address) {
    const auto now = std::chrono::steady_clock::now();
    if (refusal_warnings.size() >= refusal_warning_addresses) {
        std::erase_if(refusal_warnings,
                      [&](const auto& entry) { return now - entry.second >= refusal_warning_interval; });
        if (refusal_warnings.size() >= refusal_warning_addresses) refusal_warnings.clear();
    }
    auto [entry, added] = refusal_warnings.try_emplace(std::string(reason) + " " + address, now);
    if (added) return true;
    if (now - entry->second < refusal_warning_interval) return false;
    entry->second = now;
    return true;
}

// A peer must come from the address its entry of the server list gives, and
// prove with a pair of tokens that both servers met before: each learns the
// other's token from a refused request and keeps it, so a link that drops
// while the one back stands is taken again at once.
bool event_server_t::accept_peer(const client_ptr& client, const process_address_t& identity,
                                 const std::string& self_token, const std::string& token) {
    const std::string& address = client->remote_address();
    std::shared_lock servers_lock(servers_mutex);
    std::lock_guard tokens_lock(tokens_mutex);
    const auto& list = servers.empty() ? server->bus_config().servers : servers;
    if (std::none_of(list.begin(), list.end(),
                     [&](const server_info_t& s) { return same_address(s.address, address); })) {
        if (warn_about_refusal("unregistered", address))
            g_wrn << "Attempting to connect to the message server from an unregistered IP " << address;
        return false;
    }
    const std::string& sender = identity.server;
    if (std::none_of(list.begin(), list.end(),
                     [&](const server_info_t& s) { return s.name == sender && same_address(s.address, address); })) {
        if (warn_about_refusal("misnamed", address))
            g_wrn << "A message connection from " << address << " claims to be the '" << sender
                  << "' server, which is not declared at that address";
        return false;
    }
    auto own = self_tokens.find(sender);
    auto learned = external_tokens.find(sender);
    const bool token_matches = own != self_tokens.end() && zyl::same_secret(own->second, token);
    if (token_matches && learned != external_tokens.end() && zyl::same_secret(learned->second, self_token)) return true;
    if ((token.empty() || token_matches) && !self_token.empty()) external_tokens[sender] = self_token;
    return false;
}

}  // namespace application
