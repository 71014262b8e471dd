// The requests the bus carries out itself: link set-up, cluster queries,
// readiness of peer links, restarts of workers, and cluster event locks.
#include "event_bus/event_server.h"

#include "support/logger.h"

#include <boost/property_tree/json_parser.hpp>

#include <sstream>

namespace application {

namespace asio = boost::asio;
namespace pt = boost::property_tree;


void event_server_t::replace_body(message_t& message, const pt::ptree& body) {
    std::ostringstream out;
    pt::write_json(out, body, false);
    std::string text = out.str();
    message.data.resize(header_size);
    message.data.insert(message.data.end(), text.begin(), text.end());
    message.header.size = static_cast<std::uint32_t>(text.size());
}

asio::awaitable<void> event_server_t::process_system_message(client_ptr client, message_ptr message, int type) {
    pt::ptree body;
    std::string name;
    try {
        std::string text(message->data.begin() + std::min(header_size, message->data.size()), message->data.end());
        std::istringstream in(text);
        pt::read_json(in, body);
        name = body.get<std::string>("name");
    } catch (const std::exception& e) {
        throw std::runtime_error(std::string("Incorrect format message: ") + e.what());
    }

    if (name == "zylserver_restart_processes") {
        server->restart_processes(body.get<std::string>("handler", ""), body.get<std::string>("cause", ""));
    } else if (name == "initiaize_zylserver_ready") {
        process_address_t outgoing{2, "", -1, client->address.server};
        std::unique_lock lock(clients_mutex);
        auto it = clients.find(outgoing);
        if (it == clients.end() || !it->second->is_ready())
            throw std::runtime_error(
                "A connection ready event has been received but there is no outcoming message connection [" +
                client->remote_address() + "]");
        it->second->peer_ready = true;
    } else if (name == "initiaize_zylserver_get_port") {
        std::string sender = body.get<std::string>("server", "");
        const std::string& address = client->remote_address();
        int port = 0;
        bool declared = false;
        {
            std::shared_lock lock(servers_mutex);
            for (const auto& entry : servers) {
                if (entry.name == sender && entry.address == address) {
                    port = entry.port;
                    declared = true;
                    break;
                }
            }
        }
        if (!declared) {
            g_wrn << "An initiaize_zylserver_get_port message was received from a server not declared in the "
                     "configuration ["
                  << address << "]";
            client->close();
        }
        body.put("port", port);
        body.put("address", address);
        replace_body(*message, body);
    } else if (name == "zylserver_initiaize_connection") {
        accept_connection(client, body, type);
    } else if (name == "zylserver_get_environment") {
        const auto& config = server->get_config();
        pt::ptree list;
        for (const auto& entry : config.servers) {
            pt::ptree item;
            item.put("name", entry.name);
            item.put("address", entry.address);
            item.put("port", entry.port);
            list.push_back({"", item});
        }
        pt::ptree handlers;
        for (const auto& endpoint : config.endpoints)
            for (const auto& handler : endpoint.handlers) handlers.push_back({"", pt::ptree(handler.name)});
        body.put_child("servers", list);
        body.put_child("selfHandlers", handlers);
        replace_body(*message, body);
    } else if (name == "zylserver_lock_event") {
        try {
            // Only a peer server forwards cluster locks, and it holds them under
            // its own link's identity, whatever the body claims.
            if (type != 1) throw std::runtime_error("the request did not come from a server of the cluster");
            body.get<std::string>("server");
            auto counter = body.get<std::uint16_t>("counter");
            auto key = body.get<std::string>("key");
            auto lock_id = body.get<std::string>("event_lock_id");
            auto event_name = body.get<std::string>("event_name");
            auto handler = body.get<std::string>("handler");
            co_await locker->lock(1, client->address, handler.c_str(), event_name.c_str(), lock_id.c_str(),
                                  key.c_str(), counter);
        } catch (const std::exception& e) {
            throw std::runtime_error(std::string("Invalid process 'zylserver_lock_event' event: ") + e.what());
        }
    } else if (name == "zylserver_unlock_event") {
        try {
            if (type != 1) throw std::runtime_error("the request did not come from a server of the cluster");
            auto key = body.get<std::string>("key");
            auto lock_id = body.get<std::string>("event_lock_id");
            auto event_name = body.get<std::string>("event_name");
            auto handler = body.get<std::string>("handler");
            co_await locker->unlock(1, handler.c_str(), event_name.c_str(), lock_id.c_str(), key.c_str());
        } catch (const std::exception& e) {
            throw std::runtime_error(std::string("Invalid process 'zylserver_unlock_event' event: ") + e.what());
        }
    }
}

// The handshake of a new link. Workers on the control port are taken at
// their word; peer servers must come from a listed address and prove with a
// pair of tokens that both sides met before. The identity is given to the
// link only once it is accepted.
void event_server_t::accept_connection(const client_ptr& client, const pt::ptree& body, int type) {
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

    bool accepted = type != 1;
    if (type == 1) {
        const std::string& address = client->remote_address();
        std::shared_lock servers_lock(servers_mutex);
        std::lock_guard tokens_lock(tokens_mutex);
        const auto& list = servers.empty() ? server->get_config().servers : servers;
        bool listed = std::any_of(list.begin(), list.end(), [&](const server_info_t& s) { return s.address == address; });
        if (!listed) {
            g_wrn << "Attempting to connect to the message server from an unregistered IP " << address;
        } else {
            const std::string& sender = identity.server;
            auto own = self_tokens.find(sender);
            auto learned = external_tokens.find(sender);
            accepted = own != self_tokens.end() && own->second == token && learned != external_tokens.end() &&
                       learned->second == self_token;
            if (!accepted && (token.empty() || (own != self_tokens.end() && own->second == token)) &&
                !self_token.empty())
                external_tokens[sender] = self_token;
        }
    }
    if (!accepted) {
        client->close();
        return;
    }

    if (type == 1)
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
    if (client->address.type >= 0 && client->address != identity) {
        // A link that identifies itself anew leaves its old registration.
        auto old = clients.find(client->address);
        if (old != clients.end() && old->second == client) clients.erase(old);
        locker_remove_client(client->address);
    }
    client->address = identity;
    client->set_ready();
    clients[identity] = client;
}

}  // namespace application
