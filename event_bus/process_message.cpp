// What happens to one message read from a link: answers complete their
// pending message, links that are not ready pass only their handshake,
// blocking events wait while delivery is paused, event locks are taken, and
// everything else is routed to workers (and, from workers, to peer servers).
#include "event_bus/event_server.h"
#include "event_bus/routing.h"

#include "support/logger.h"

#include <algorithm>

namespace application {

namespace asio = boost::asio;
namespace pt = boost::property_tree;

namespace {

void normalise_for_handshake(message_header_t& header) {
    header.server.clear();
    header.handler.clear();
    header.process_index = -1;
    header.system = true;
    header.sequential = true;
    header.has_blocks = false;
    header.require_servers = false;
    header.blocking = false;
    header.include_inactive = false;
    header.flag_b0 = false;
    header.flag_b1 = false;
    header.bypass_pause = false;
    header.lock_mode = lock_mode_t::none;
    header.lock_counter = 0;
    // answer and error stay: an answer keeps telling whether it failed.
}

}  // namespace

asio::awaitable<void> event_server_t::process_message(client_ptr client, message_ptr message, link_kind_t type) {
    auto& header = message->header;
    const bool ready = client->is_ready();
    if (!ready) normalise_for_handshake(header);
    if (header.answer) {
        // The answer that completes a routed message goes back from here.
        if (message_ptr complete = collect_answer(client, message, ready)) co_await send_response(complete);
        co_return;
    }
    if (!ready) admit_during_handshake(*client, *message);
    const route_plan_t plan = plan_route(header, type, client->address, server->bus_config().server_name);
    if (held_while_paused(client, message, plan)) co_return;

    if (takes_lock(type, header.lock_mode)) {
        const bool locked = co_await take_event_lock(client, message);
        if (!locked) co_return;
    }
    // A blocking event was counted as it passed the pause.
    if (plan.for_local && !message->counts.held()) count_targets(*client, *message, plan);
    if (!register_pending(message)) {
        g_err << "Event id is already pending: " << header.id << " Process index: " << client->address.process_index;
        spawn(refuse_message(message, "An event with the same id is already being processed"));
        co_return;
    }
    if (header.system) {
        const bool handled = co_await run_system_message(client, message, type);
        if (!handled) co_return;
    }
    co_await route_message(message, plan.for_remote);
}

// Until a link is ready only its handshake passes.
void event_server_t::admit_during_handshake(const client_t& client, const message_t& message) {
    std::string name;
    try {
        name = event_server::json_from(message.data, header_size).get<std::string>("name");
    } catch (const std::exception&) {
        throw std::runtime_error("Incorrect format inner message during connection initialization");
    }
    const bool allowed = name == "initiaize_zylserver_get_port" || name == "zylserver_initiaize_connection" ||
                         (name == "zylserver_get_environment" && client.handshake_done());
    if (!allowed) throw std::runtime_error("An invalid message receive during connection initialization");
}

// A blocking event waits while delivery is paused. Tested and queued under
// the lock that the resume takes, so a message is either queued before the
// resume drains the queue or sees the pause cleared. One that goes on is
// counted under the same lock, which the pause is set under too, before it
// can wait for anything (its event lock): a process switch either finds it
// counted or holds it back, and never waits for an event it holds back.
bool event_server_t::held_while_paused(const client_ptr& client, const message_ptr& message, const route_plan_t& plan) {
    if (!message->header.blocking) return false;
    std::lock_guard lock(paused_messages_mutex);
    if (!message->header.bypass_pause && paused.load(std::memory_order_acquire)) {
        paused_messages.push_back(message_item_t{client, message});
        return true;
    }
    if (plan.for_local) count_targets(*client, *message, plan);
    return false;
}

// The workers the message goes to, counted by the host until the message
// gives the counts back.
void event_server_t::count_targets(const client_t& client, message_t& message, const route_plan_t& plan) {
    const auto& header = message.header;
    // Held first: whatever the host counted before a failure goes back too.
    auto& counted = message.counts.hold(*this, header.blocking);
    server->collect_targets(counted, plan.only_active, header.blocking, header.process_index, header.handler,
                            client.address.handler, plan.sender_index);
    message.destinations.insert(message.destinations.end(), counted.begin(), counted.end());
}

// False when the lock could not be taken; the message is answered with the
// error then.
asio::awaitable<bool> event_server_t::take_event_lock(client_ptr client, message_ptr message) {
    auto& header = message->header;
    const auto scope = lock_scope_of(header.lock_mode, is_main_server());
    const std::string handler = lock_handler(header.lock_mode, client->address);
    std::string event_name = "UNKNOW";
    std::string error_text;
    try {
        auto body = event_server::packet_body(message->data);
        event_name = body.get<std::string>("name");
        header.event_name = event_name;
        header.lock_key = body.get<std::string>("_zylLockKey", "");
        header.lock_id = body.get<std::string>("_zylLockId", "");
        co_await locker->lock(scope, client->address, handler.c_str(), header.event_name.c_str(),
                              header.lock_id.c_str(), header.lock_key.c_str(), header.lock_counter);
        message->lock_taken = true;
    } catch (const std::exception& e) {
        error_text = "Invalid lock message [server: " + client->address.server + "; event_name: " + event_name +
                     "]: " + e.what();
    }
    if (error_text.empty()) co_return true;
    g_err << error_text;
    if (register_pending(message))
        spawn(send_error_response(message, error_text));
    else
        spawn(refuse_message(message, "An event with the same id is already being processed"));
    co_return false;
}

// False when the system message failed; it is answered with the error then.
asio::awaitable<bool> event_server_t::run_system_message(client_ptr client, message_ptr message, link_kind_t type) {
    std::string failure;
    try {
        co_await process_system_message(client, message, type);
    } catch (const std::exception& e) {
        failure = e.what();
    }
    if (failure.empty()) co_return true;
    g_err << "Process inner message error: " << failure;
    spawn(send_error_response(message, failure));
    co_return false;
}

bool event_server_t::register_pending(const message_ptr& message) {
    std::lock_guard lock(messages_mutex);
    return pending_messages.emplace(message->header.id, message).second;
}

// The delivery one after another runs in this task: the message has nothing
// else to wait for.
asio::awaitable<void> event_server_t::route_message(message_ptr message, bool for_remote) {
    delivery_list_t list = delivery_list(*message, for_remote);
    if (message->header.require_servers && for_remote) {
        // Nothing is delivered, to anybody, while a required server is away.
        const std::string missing = missing_required_server(*message, list);
        if (!missing.empty()) {
            spawn(send_error_response(message, "No connection to '" + missing + "' server"));
            co_return;
        }
    }
    {
        std::lock_guard lock(messages_mutex);
        for (const auto& entry : list) message->pending_destinations.insert(entry.first);
    }
    if (list.empty()) {
        spawn(send_response(message));
    } else if (message->header.sequential) {
        co_await send_sequential(std::move(list), message);
    } else {
        for (auto& [address, link] : list) {
            if (link)
                spawn(write_message(link, message));
            else
                drop_unreachable(message, address);
        }
    }
}

// This server's worker targets first, then the peers that route to this
// server, each with its link (none when it has no link now).
event_server_t::delivery_list_t event_server_t::delivery_list(const message_t& message, bool for_remote) {
    const auto& target_server = message.header.server;
    delivery_list_t list;
    std::shared_lock lock(clients_mutex);
    for (const auto& address : message.destinations) {
        auto it = clients.find(address);
        list.emplace_back(address, it == clients.end() ? nullptr : it->second);
    }
    if (!for_remote) return list;
    for (const auto& [address, link] : clients) {
        if (address.type != link_kind_t::outgoing || !link->peer_ready()) continue;
        if (!target_server.empty() && target_server != address.server) continue;
        list.emplace_back(address, link);
    }
    return list;
}

// The first server the message requires that has no link in the list; ""
// when none is missing.
std::string event_server_t::missing_required_server(const message_t& message, const delivery_list_t& list) {
    auto has_peer = [&](const std::string& name) {
        return std::any_of(list.begin(), list.end(), [&](const auto& entry) {
            return entry.first.type == link_kind_t::outgoing && entry.first.server == name;
        });
    };
    const std::string& target_server = message.header.server;
    if (!target_server.empty()) return has_peer(target_server) ? "" : target_server;
    const auto peers = std::count_if(list.begin(), list.end(),
                                     [](const auto& entry) { return entry.first.type == link_kind_t::outgoing; });
    const std::string& own_name = server->bus_config().server_name;
    std::shared_lock lock(servers_mutex);
    if (servers.size() == static_cast<size_t>(peers) + 1) return "";
    for (const auto& entry : servers)
        if (entry.name != own_name && !has_peer(entry.name)) return entry.name;
    return "";
}

// A destination without a link owes no answer; the last one to go answers.
void event_server_t::drop_unreachable(const message_ptr& message, const process_address_t& address) {
    bool last;
    {
        std::lock_guard lock(messages_mutex);
        message->pending_destinations.erase(address);
        last = message->pending_destinations.empty();
    }
    if (last) spawn(send_response(message));
}

// The pending message when this answer was the last one it owed and it now
// goes back to its origin; nothing otherwise.
event_server_t::message_ptr event_server_t::collect_answer(const client_ptr& client, const message_ptr& answer,
                                                           bool ready) {
    const auto& id = answer->header.id;
    message_ptr pending;
    bool all_answered = false;
    {
        std::lock_guard lock(messages_mutex);
        auto it = pending_messages.find(id);
        // An answer counts only from a link that still owes one.
        if (it == pending_messages.end() || !it->second->pending_destinations.count(client->address)) {
            if (!ready) throw std::runtime_error("Event not found: " + id);
            g_err << "Event not found: " << id << " Process index: " << client->address.process_index;
            return nullptr;
        }
        pending = it->second;
        pending->pending_destinations.erase(client->address);
        all_answered = pending->pending_destinations.empty();

        auto& header = pending->header;
        if (answer->header.error) {
            header.error = true;
            pending->error_body.assign(answer->data.begin() + header_size, answer->data.end());
        } else if (!header.error) {
            if (header.sequential) {
                pending->data.swap(answer->data);
                header.size = static_cast<std::uint32_t>(pending->data.size() - header_size);
                write_message_header(pending->data.data(), header);
            } else if (answer->header.has_blocks) {
                for_each_block(answer->data, [&](size_t offset, size_t length) {
                    pending->blocks.insert(pending->blocks.end(), answer->data.begin() + offset,
                                           answer->data.begin() + offset + length);
                });
            }
        }
        if (all_answered && header.local) {
            header.answer = true;
            pending_messages.erase(it);
        }
    }

    if (all_answered && pending->header.local) {
        complete_local(pending);
        return nullptr;
    }
    if (pending->header.sequential) {
        // Wakes the sequential delivery, which goes on with the next link.
        std::unique_lock lock(pending->origin->mutex);
        pending->origin->condition.notify_all();
    }
    return all_answered ? pending : nullptr;
}

}  // namespace application
