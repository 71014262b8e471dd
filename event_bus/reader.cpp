// The one reader of every bus link, and what happens when a link ends.
#include "event_bus/event_server.h"
#include "event_bus/framer.h"

#include "support/logger.h"

#include <boost/asio/buffer.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <vector>

namespace application {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

constexpr size_t stranger_read_size = 4096;
constexpr size_t ready_read_size = 65536;

const char* reader_word(link_kind_t type) {
    switch (type) {
        case link_kind_t::worker: return "inner connection";
        case link_kind_t::incoming: return "incomming connection ";
        default: return "outcoming connection ";
    }
}

void log_reader_error(const event_server_t::client_t& client, link_kind_t type, const char* text) {
    g_err << "Event reader error: " << text << " [" << reader_word(type) << "; "
          << " IP: " << client.remote_address() << "]";
}

}  // namespace

// The reader ends the link when the stream does; whoever made an outgoing
// link waits for that to begin the next attempt.
asio::awaitable<void> event_server_t::read_connection(client_ptr client, link_kind_t type) {
    // A link that has not identified itself yet reads into a small buffer, so
    // strangers holding links open cost little; it grows once the link is
    // ready.
    std::vector<char> buffer(stranger_read_size);
    event_server::message_framer_t framer;
    std::vector<event_server::framed_packet_t> packets;
    // A read that left the socket empty is followed by a wait for bytes, not
    // by a read that would come back with nothing: one system call less per
    // packet on a link that carries one request at a time.
    bool drained = false;

    while (!stopping) {
        if (buffer.size() < ready_read_size && client->is_ready()) buffer.resize(ready_read_size);
        boost::system::error_code ec;
        size_t n = 0;
        if (drained) {
            co_await client->socket.async_wait(tcp::socket::wait_read, asio::redirect_error(asio::use_awaitable, ec));
            if (!ec) n = client->socket.read_some(asio::buffer(buffer), ec);
        } else {
            n = co_await client->socket.async_read_some(asio::buffer(buffer),
                                                        asio::redirect_error(asio::use_awaitable, ec));
        }
        if (ec || stopping) break;
        drained = n < buffer.size();
        std::string failure;
        packets.clear();
        try {
            framer.feed(buffer.data(), n, client->is_ready(), packets);
        } catch (const std::exception& e) {
            failure = e.what();
        }
        // Packets completed before a framing error are still handed over.
        for (auto& packet : packets) {
            if (stopping) break;
            auto message = std::make_shared<message_t>(client);
            message->header = std::move(packet.header);
            message->data = std::move(packet.data);
            spawn(dispatch_message(client, message, type));
        }
        if (!failure.empty()) {
            // A length-prefixed stream cannot find the next packet after a
            // framing error, so the link ends whether it was ready or not.
            log_reader_error(*client, type, failure.c_str());
            break;
        }
    }

    client->close();
    on_client_disconnected(client);
}

asio::awaitable<void> event_server_t::dispatch_message(client_ptr client, message_ptr message, link_kind_t type) {
    try {
        co_await process_message(client, message, type);
    } catch (const std::exception& e) {
        log_reader_error(*client, client->current_kind(), e.what());
        if (!client->is_ready()) client->close();
    }
}

// Completes a request of this server's own for whoever waits on its link:
// the answer state was written under the messages mutex before this.
void event_server_t::complete_local(const message_ptr& message) {
    auto& origin = message->origin;
    std::unique_lock lock(origin->mutex);
    message->completed = true;
    origin->condition.notify_all();
}

// A request of this server's own whose link is gone: it fails with "Connection
// broken". The messages mutex is held.
void event_server_t::fail_as_broken(const message_ptr& message) {
    static const std::string broken = event_server::lost_link_body("Connection broken");
    message->header.answer = true;
    message->header.error = true;
    message->error_body.assign(broken.begin(), broken.end());
    auto entry = pending_messages.find(message->header.id);
    if (entry != pending_messages.end() && entry->second == message) pending_messages.erase(entry);
}

void event_server_t::on_client_disconnected(const client_ptr& client) {
    if (client->disconnected) return;
    client->disconnected = true;
    const process_address_t& a = client->address;

    std::vector<message_ptr> completed_local;
    std::vector<message_ptr> to_answer;
    // Everyone who may wait on this link: registered links, this link, and
    // the origin of every message that waited for it, whatever became of
    // that origin's own link (a sequence waits on its origin's condition).
    std::vector<client_ptr> links;
    {
        std::lock_guard messages_lock(messages_mutex);
        {
            std::unique_lock clients_lock(clients_mutex);
            auto it = clients.find(a);
            // Only this link's own registration goes; a newer link may hold
            // the address by now.
            if (it != clients.end() && it->second == client) clients.erase(it);
        }
        if (a.type != link_kind_t::none) {
            std::vector<message_ptr> affected;
            for (auto& [id, message] : pending_messages) {
                if (!message->pending_destinations.count(a)) continue;
                affected.push_back(message);
                if (message->header.require_servers) {
                    const std::string text = event_server::lost_link_body("No connection to '" + a.server + "' server");
                    message->error_body.assign(text.begin(), text.end());
                    message->header.error = true;
                }
            }
            for (auto& message : affected) {
                links.push_back(message->origin);
                message->pending_destinations.erase(a);
                if (!message->pending_destinations.empty()) continue;
                if (message->header.local) {
                    fail_as_broken(message);
                    completed_local.push_back(message);
                } else {
                    to_answer.push_back(message);
                }
            }
        }
        std::shared_lock clients_lock(clients_mutex);
        for (auto& [address, link] : clients) links.push_back(link);
    }
    for (auto& message : to_answer) spawn(send_response(message));
    for (auto& message : completed_local) complete_local(message);
    links.push_back(client);
    notify_links(links);
    wake_accept_loops();
}

}  // namespace application
