/*
 * Tracks held locks in a three-level map of handler, event name and key, alongside a first-come
 * queue of waiters per name and the set of connected clients. lock takes a lock that has neither a
 * holder nor a queue at once, and lets a request through when it presents the holder's id.
 * Otherwise it queues a waiter and suspends on the condition until hand_over or remove_client
 * marks that waiter granted or refused. release_one and remove_client both erase the entry, call
 * hand_over and then wake every suspended call. Public methods take the recursive mutex, and the
 * private helpers rely on it already being held.
 */
#include "event_bus/lock_table.h"

#include <stdexcept>

namespace application::event_server {

namespace {

// Used both when a requester is not connected and when a queued waiter is refused because its
// owner left.
std::runtime_error no_connection(const std::string& event_name, const process_address_t& owner) {
    return std::runtime_error("Failed to lock '" + event_name + "' event because there is no connection to the '" +
                              owner.server + "' server");
}

}  // namespace

lock_table_t::lock_table_t(boost::asio::io_context& context) : condition(context) {}

// A missing level at any depth yields nullptr. The pointer stays valid only until locks is next
// changed.
lock_entry_t* lock_table_t::find(const name_t& name) {
    auto h = locks.find(std::get<0>(name));
    if (h == locks.end()) return nullptr;
    auto e = h->second.find(std::get<1>(name));
    if (e == h->second.end()) return nullptr;
    auto k = e->second.find(std::get<2>(name));
    return k == e->second.end() ? nullptr : &k->second;
}

// Prunes the event and handler maps that the removal empties, so no empty inner map is left
// behind.
void lock_table_t::erase(const name_t& name) {
    auto h = locks.find(std::get<0>(name));
    if (h == locks.end()) return;
    auto e = h->second.find(std::get<1>(name));
    if (e == h->second.end()) return;
    e->second.erase(std::get<2>(name));
    if (e->second.empty()) h->second.erase(e);
    if (h->second.empty()) locks.erase(h);
}

// The lock is free: the first waiter that is still connected takes it, and
// every other waiter that presents the same lock id passes with it.
void lock_table_t::hand_over(const name_t& name) {
    auto q = queues.find(name);
    if (q == queues.end()) return;
    auto& queue = q->second;
    while (!queue.empty()) {
        auto first = queue.front();
        queue.pop_front();
        // A waiter whose owner has left is refused and dropped, and the next one is tried. For a
        // queue of [A gone, B connected], A is refused and B is granted.
        if (!clients.count(first->owner)) {
            first->state = waiter_t::state_t::refused;
            continue;
        }
        first->state = waiter_t::state_t::granted;
        // Writes a fresh entry with the waiter's own counter. Callers erase any previous holder
        // first.
        locks[std::get<0>(name)][std::get<1>(name)][std::get<2>(name)] =
            lock_entry_t{first->owner, first->lock_id, first->counter};
        // Later connected waiters with the same lock id share the grant from any queue position
        // and leave the stored counter as it is.
        for (auto it = queue.begin(); it != queue.end();) {
            if ((*it)->lock_id == first->lock_id && clients.count((*it)->owner)) {
                (*it)->state = waiter_t::state_t::granted;
                it = queue.erase(it);
            } else {
                ++it;
            }
        }
        break;
    }
    // Dropping an empty queue lets lock treat a name with no holder and no queue as free to take
    // at once.
    if (queue.empty()) queues.erase(q);
}

void lock_table_t::add_client(const process_address_t& address) {
    std::unique_lock lock(mutex);
    clients.insert(address);
    condition.notify_all();
}

void lock_table_t::remove_client(const process_address_t& address) {
    std::unique_lock lock(mutex);
    clients.erase(address);

    // Names are gathered first and released afterwards, because erase changes the maps being
    // walked.
    std::vector<name_t> released;
    for (auto& [handler, events] : locks)
        for (auto& [event_name, keys] : events)
            for (auto& [key, entry] : keys)
                if (entry.owner == address) released.emplace_back(handler, event_name, key);
    for (const auto& name : released) {
        // A departed owner's lock goes whole, whatever its counter.
        erase(name);
        // clients already lacks the departing owner, so hand_over refuses rather than grants that
        // owner's own queued waiters.
        hand_over(name);
    }
    // Refuses the owner's waiters that are still queued behind other holders, and drops any queue
    // this empties.
    for (auto q = queues.begin(); q != queues.end();) {
        auto& queue = q->second;
        for (auto it = queue.begin(); it != queue.end();) {
            if ((*it)->owner == address) {
                (*it)->state = waiter_t::state_t::refused;
                it = queue.erase(it);
            } else {
                ++it;
            }
        }
        q = queue.empty() ? queues.erase(q) : std::next(q);
    }
    condition.notify_all();
}

boost::asio::awaitable<void> lock_table_t::lock(const process_address_t& owner, const char* handler,
                                                const char* event_name, const char* lock_id, const char* key,
                                                std::uint16_t counter) {
    name_t name{handler, event_name, key};
    std::string id = lock_id;
    // Counter 0 becomes 1, so one unlock frees the lock. With counter 3, the third unlock frees
    // it.
    int count = counter == 0 ? 1 : counter;

    std::unique_lock lock(mutex);
    if (!clients.count(owner)) throw no_connection(std::get<1>(name), owner);
    lock_entry_t* entry = find(name);
    if (!entry && !queues.count(name)) {
        locks[handler][event_name][key] = lock_entry_t{owner, id, count};
        co_return;
    }
    // Same id passes without queueing and without raising the counter.
    if (entry && entry->event_lock_id == id) co_return;

    // Shared because hand_over and remove_client set the state after the waiter has left the
    // queue, while this coroutine still reads it.
    auto waiter = std::make_shared<waiter_t>(waiter_t{owner, id, count});
    queues[name].push_back(waiter);
    // No holder but a queue exists, so the queue's head is served now.
    if (!entry) hand_over(name);
    // notify_all wakes every waiter, so each one loops until its own state has changed.
    while (waiter->state == waiter_t::state_t::waiting) {
        co_await condition.co_wait(lock, boost::asio::use_awaitable);
    }
    if (waiter->state == waiter_t::state_t::refused) throw no_connection(std::get<1>(name), owner);
}

void lock_table_t::release_one(const name_t& name, const std::string& lock_id) {
    lock_entry_t* entry = find(name);
    // A release under another id, or of an unheld lock, is ignored.
    if (!entry || entry->event_lock_id != lock_id) return;
    // With counter 2, the first release leaves 1 and the second frees the lock for the next
    // waiter.
    if (--entry->counter <= 0) {
        erase(name);
        hand_over(name);
    }
    condition.notify_all();
}

boost::asio::awaitable<void> lock_table_t::unlock(const char* handler, const char* event_name, const char* lock_id,
                                                  const char* key) {
    std::unique_lock lock(mutex);
    release_one(name_t{handler, event_name, key}, lock_id);
    co_return;
}

// Returns a copy, so the caller never holds a pointer into the map.
std::optional<lock_entry_t> lock_table_t::holder(const std::string& handler, const std::string& event_name,
                                                 const std::string& key) {
    std::unique_lock lock(mutex);
    if (auto* entry = find(name_t{handler, event_name, key})) return *entry;
    return std::nullopt;
}

size_t lock_table_t::waiting(const std::string& handler, const std::string& event_name, const std::string& key) {
    std::unique_lock lock(mutex);
    auto q = queues.find(name_t{handler, event_name, key});
    return q == queues.end() ? 0 : q->second.size();
}

}  // namespace application::event_server
