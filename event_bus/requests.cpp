// Requests of this server's own: from bus coroutines (link set-up, lock
// forwarding) and from the worker pools' threads, which wait with a time-out.
// Also the pause of blocking events during a process switch.
#include "event_bus/event_server.h"

#include "support/clock.h"
#include "support/logger.h"

#include <boost/asio/steady_timer.hpp>

#include <set>

namespace application {

namespace asio = boost::asio;
namespace pt = boost::property_tree;

using event_server::compact_json;
using event_server::error_text;
using event_server::packet_body;

// `to` is the address the link was found under: a link's own address may be
// rewritten on the bus thread while another thread builds a request.
event_server_t::message_ptr event_server_t::make_request(const client_ptr& client, const process_address_t& to,
                                                         std::string body, const std::string& server_name,
                                                         const std::string& handler, int process_index, bool system) {
    auto message = std::make_shared<message_t>(client);
    auto& header = message->header;
    header.size = static_cast<std::uint32_t>(body.size());
    header.server = server_name;
    header.handler = handler;
    header.process_index = process_index;
    header.system = system;
    header.sequential = true;
    header.local = true;
    message->destinations.push_back(to);
    message->pending_destinations.insert(to);
    message->data.resize(header_size);
    message->data.insert(message->data.end(), body.begin(), body.end());
    return message;
}

// Gives the request an id that no message in flight has, and enters it.
void event_server_t::register_request(const message_ptr& message) {
    std::lock_guard lock(messages_mutex);
    do {
        message->header.id = make_message_id();
    } while (pending_messages.count(message->header.id));
    write_message_header(message->data.data(), message->header);
    pending_messages.emplace(message->header.id, message);
}

asio::awaitable<void> event_server_t::co_send_message(client_ptr client, pt::ptree& tree,
                                                      std::chrono::steady_clock::duration limit) {
    std::string body = compact_json(tree);
    const process_address_t to = client->address;
    auto message = make_request(client, to, std::move(body), to.server, to.handler, -1, true);
    register_request(message);
    spawn(write_message(client, message));

    // The limit only wakes the wait: an answer that came in the same turn
    // still counts.
    auto expired = std::make_shared<bool>(false);
    std::shared_ptr<asio::steady_timer> deadline;
    if (limit != std::chrono::steady_clock::duration::zero()) {
        deadline = arm_deadline(limit, [client, expired] {
            *expired = true;
            std::unique_lock lock(client->mutex);
            client->condition.notify_all();
        });
    }
    std::unique_lock lock(client->mutex);
    while (!message->completed && !stopping && !*expired) co_await client->condition.co_wait(lock, asio::use_awaitable);
    lock.unlock();
    if (deadline) deadline->cancel();
    if (stopping) co_return;
    if (!message->completed) {
        forget_request(message);
        throw request_timeout("Timeout for server message '" + tree.get<std::string>("name", "") + "'");
    }

    if (message->header.error) throw std::runtime_error(error_text(message->error_body));
    tree.clear();
    try {
        tree = packet_body(message->data);
    } catch (const std::exception& e) {
        throw std::runtime_error(std::string("Incorrect format inner message: ") + e.what());
    }
}

void event_server_t::forget_request(const message_ptr& message) {
    std::lock_guard lock(messages_mutex);
    auto it = pending_messages.find(message->header.id);
    if (it != pending_messages.end() && it->second == message) pending_messages.erase(it);
}

asio::awaitable<void> event_server_t::send_to_server(std::string server_name, pt::ptree& tree) {
    client_ptr client;
    {
        std::shared_lock lock(clients_mutex);
        auto it = clients.find(process_address_t{link_kind_t::outgoing, "", -1, server_name});
        if (it == clients.end() || !it->second->is_ready())
            throw std::runtime_error("Can't find or not ready a client for the process (server: " + server_name + ")");
        client = it->second;
    }
    co_await co_send_message(client, tree);
}

// Waits on the calling thread until the request is complete. A time-out, a
// lost link and a stop all end with an exception; a timed-out request leaves
// the pending table so a late answer finds nothing.
void event_server_t::wait_for_answer(const message_ptr& message, const std::string& event_name, int timeout) {
    auto& client = message->origin;
    auto start = std::chrono::steady_clock::now();
    std::string failure;
    {
        std::unique_lock lock(client->mutex);
        while (!message->completed && !stopping) {
            const auto elapsed = zyl::whole_seconds_since(start);
            if (timeout == 0) return;
            if (elapsed >= timeout) {
                failure = "Timeout for server message '" + event_name + "'";
                break;
            }
            client->condition.wait_for(lock, std::chrono::seconds(timeout - elapsed));
        }
    }
    if (failure.empty() && !message->completed) failure = "The event server is stopping";
    if (failure.empty()) return;
    forget_request(message);
    throw std::runtime_error(failure);
}

void event_server_t::send_message(pt::ptree& tree, const std::string& handler, int process_index, int timeout) {
    // Read before anything is sent: a request without a name cannot be waited for.
    std::string event_name = timeout > 0 ? tree.get<std::string>("name") : tree.get<std::string>("name", "");
    auto answer = request_worker(event_name, compact_json(tree), handler, process_index, timeout);
    if (!answer) return;
    try {
        // Answers may lead with binary blocks; the body follows them.
        tree = packet_body(answer->data);
    } catch (const std::exception& e) {
        throw std::runtime_error(std::string("Incorrect format inner message: ") + e.what());
    }
}

void event_server_t::send_message(const std::string& event_name, std::string& body, const std::string& handler,
                                  int process_index, int timeout) {
    auto answer = request_worker(event_name, body, handler, process_index, timeout);
    if (answer) body.assign(answer->data.begin() + header_size, answer->data.end());
}

// Sends one request to a worker and waits for it on the calling thread; the
// completed request (its packet now the answer's), or nothing with time-out 0.
event_server_t::message_ptr event_server_t::request_worker(const std::string& event_name, std::string body,
                                                           const std::string& handler, int process_index, int timeout) {
    const auto& config = server->bus_config();
    process_address_t key{link_kind_t::worker, handler, process_index, config.server_name};
    client_ptr client = find_client(key);
    if (!client || !client->is_ready())
        throw std::runtime_error("Can't find or not ready a client for the process (handler: " + handler +
                                 ", process: " + std::to_string(process_index) + ")");
    if (stopping) throw std::runtime_error("The event server is stopping");

    auto message = make_request(client, key, std::move(body), config.server_name, handler, process_index / 2, false);
    register_request(message);
    spawn(write_message(client, message));

    wait_for_answer(message, event_name, timeout);
    if (timeout == 0) return nullptr;
    if (message->header.error) throw std::runtime_error(error_text(message->error_body));
    return message;
}

void event_server_t::pause_events() {
    std::unique_lock hold(pause_mutex);
    set_paused(true);
    // Given back by resume_events.
    hold.release();
}

void event_server_t::clear_pause() { set_paused(false); }

void event_server_t::resume_events() {
    // Adopted: the next pause gets in whatever the restart meets.
    std::unique_lock hold(pause_mutex, std::adopt_lock);
    restart_held_back();
}

// Set under the lock that a blocking event is tested and counted under: an
// event either was counted before the pause, or sees it.
void event_server_t::set_paused(bool value) {
    std::lock_guard lock(paused_messages_mutex);
    paused.store(value, std::memory_order_release);
}

void event_server_t::restart_held_back() {
    std::lock_guard lock(paused_messages_mutex);
    // Each held-back message is processed as if it had just arrived, in the
    // order it came.
    for (auto& item : paused_messages) {
        try {
            spawn(dispatch_message(item.client, item.message, item.client->current_kind()));
        } catch (const std::exception&) {
        }
    }
    paused_messages.clear();
}

void event_server_t::log_active_messages() {
    std::set<std::string> names;
    {
        std::lock_guard lock(paused_messages_mutex);
        for (const auto& item : paused_messages) {
            std::string name = "UNKNOWN";
            try {
                name = packet_body(item.message->data).get<std::string>("name");
            } catch (const std::exception&) {
            }
            names.insert(name);
        }
    }
    std::string list;
    for (const auto& name : names) {
        if (!list.empty()) list += ", ";
        list += name;
    }
    g_err << "Active messages pending processing: " << list;
}

}  // namespace application
