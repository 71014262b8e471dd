// Answers go back once per message, on the link the message came from, after
// its event lock is given back; packets of one link are written one at a time.
#include "event_bus/event_server.h"
#include "event_bus/routing.h"

#include "support/logger.h"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace application {

namespace asio = boost::asio;

asio::awaitable<void> event_server_t::send_response(message_ptr message) {
    {
        std::lock_guard lock(messages_mutex);
        auto it = pending_messages.find(message->header.id);
        // Only the first answer for a registration goes out.
        if (it == pending_messages.end() || it->second != message) co_return;
        message->response_sent = true;
        pending_messages.erase(it);
    }
    co_await deliver_answer(message);
}

asio::awaitable<void> event_server_t::send_error_response(message_ptr message, std::string text) {
    {
        std::lock_guard lock(messages_mutex);
        auto it = pending_messages.find(message->header.id);
        if (it == pending_messages.end() || it->second != message) co_return;
        message->response_sent = true;
        pending_messages.erase(it);
        std::string body = event_server::error_body_json(text);
        message->header.error = true;
        message->error_body.assign(body.begin(), body.end());
    }
    co_await deliver_answer(message);
}

// Answers a message that could not be registered (its id is taken by another
// message in flight) without touching that other registration.
asio::awaitable<void> event_server_t::refuse_message(message_ptr message, std::string text) {
    {
        std::lock_guard lock(messages_mutex);
        message->response_sent = true;
        std::string body = event_server::error_body_json(text);
        message->header.error = true;
        message->error_body.assign(body.begin(), body.end());
    }
    co_await deliver_answer(message);
}

asio::awaitable<void> event_server_t::deliver_answer(message_ptr message) {
    co_await release_event_lock(message);
    bool built = false;
    try {
        event_server::finalize_reply(*message);
        built = true;
    } catch (const std::exception&) {
        // The packet could not be built: nobody to tell.
    }
    // A failed write has nobody to tell either: the origin is gone.
    if (built) co_await write_packet(message->origin, std::move(message->data));
    message->counts.give_back();
}

asio::awaitable<void> event_server_t::release_event_lock(message_ptr message) {
    // Only a lock that was granted is given back.
    if (!message->lock_taken) co_return;
    message->lock_taken = false;
    const auto& header = message->header;
    const auto& origin = message->origin->address;
    try {
        co_await locker->unlock(lock_scope_of(header.lock_mode, is_main_server()),
                                lock_handler(header.lock_mode, origin).c_str(), header.event_name.c_str(),
                                header.lock_id.c_str(), header.lock_key.c_str());
    } catch (const std::exception& e) {
        g_err << "Invalid unlock message [server: " << origin.server << "; event_name: " << header.event_name
              << "]: " << e.what();
    }
}

// One write in flight per link, carrying every packet queued for the link
// meanwhile in one gathered write: under load a system call moves many
// packets. The writer that finds the link idle writes until the queue is
// empty; the others sleep on the link's timer, which each finished write
// cancels, until their packet is out.
asio::awaitable<boost::system::error_code> event_server_t::write_packet(client_ptr client, std::vector<char> bytes) {
    const std::uint64_t ticket = ++client->packets_queued;
    client->outbox.push_back(std::move(bytes));
    if (client->writing) {
        while (client->packets_written < ticket) {
            boost::system::error_code cancelled;
            co_await client->write_timer.async_wait(asio::redirect_error(asio::use_awaitable, cancelled));
        }
        co_return client->write_error;
    }
    client->writing = true;
    std::vector<std::vector<char>> batch;
    std::vector<asio::const_buffer> buffers;
    while (!client->outbox.empty()) {
        batch.swap(client->outbox);
        buffers.clear();
        for (const auto& packet : batch) buffers.push_back(asio::buffer(packet));
        boost::system::error_code ec;
        co_await asio::async_write(client->socket, buffers, asio::redirect_error(asio::use_awaitable, ec));
        // A link that failed once stays failed for every later packet.
        if (ec && !client->write_error) client->write_error = ec;
        client->packets_written += batch.size();
        batch.clear();
        client->write_timer.cancel();
    }
    client->writing = false;
    co_return client->write_error;
}

asio::awaitable<void> event_server_t::write_message(client_ptr client, message_ptr message) {
    if (message->response_sent) co_return;
    // The packet as it stands now: a sequential answer may replace it later.
    const boost::system::error_code ec = co_await write_packet(client, message->data);
    if (!ec) co_return;

    bool answer = false;
    bool complete = false;
    bool wake_sequence = false;
    {
        std::lock_guard lock(messages_mutex);
        message->pending_destinations.erase(client->address);
        if (message->pending_destinations.empty()) {
            if (message->header.local) {
                // The request never reached its link: it fails as a broken link does.
                fail_as_broken(message);
                complete = true;
            } else {
                answer = true;
                wake_sequence = message->header.sequential;
            }
        } else {
            wake_sequence = message->header.sequential;
        }
        client->close();
    }
    if (answer) spawn(send_response(message));
    if (complete) {
        complete_local(message);
    } else if (wake_sequence) {
        std::unique_lock lock(message->origin->mutex);
        message->origin->condition.notify_all();
    }
}

asio::awaitable<void> event_server_t::send_sequential(delivery_list_t clients, message_ptr message) {
    for (size_t i = 0; i < clients.size(); ++i) {
        auto& [address, link] = clients[i];
        if (!link) {
            drop_unreachable(message, address);
            continue;
        }
        co_await write_message(link, message);
        // An answer that was already sent ends the chain: nobody reads the
        // rest. After the last destination there is nothing to wait for: its
        // answer is the message's answer.
        if (message->response_sent || i + 1 == clients.size()) co_return;
        auto& origin = message->origin;
        while (true) {
            bool settled;
            {
                std::lock_guard lock(messages_mutex);
                settled = !message->pending_destinations.count(link->address);
            }
            if (settled || stopping) break;
            // Destinations are settled only on this thread, and nothing runs on
            // it between the test and the wait.
            std::unique_lock lock(origin->mutex);
            co_await origin->condition.co_wait(lock, asio::use_awaitable);
        }
    }
}

}  // namespace application
