/*
 * Counts admitted client connections against a fixed capacity under one mutex. admit blocks on the
 * condition variable until used is below the limit. Each slot it hands out holds a shared pointer
 * to the limit, so destroying or overwriting the slot calls give_back. give_back lowers used,
 * bumps the release counter and wakes every waiter. wait_for_release watches that counter rather
 * than used, so it returns on any release at all.
 */
#include "server/connection_limit.h"

#include "support/os/descriptors.h"

#include <algorithm>

namespace application {

namespace {

// Descriptors kept free of client connections: standard streams, listeners,
// the bus's listener and poller, log files, body files of uploads in
// progress, and per worker slot its bus link and process handle.
constexpr std::uint64_t fixed_reserve = 64;
constexpr std::uint64_t reserve_per_worker = 2;
constexpr std::uint64_t descriptors_per_connection = 2;

}  // namespace

// A capacity of 0 becomes 1, so admit can always let at least one connection in.
connection_limit_t::connection_limit_t(std::size_t capacity) : limit(std::max<std::size_t>(capacity, 1)) {}

std::size_t connection_limit_t::capacity_for(std::uint64_t descriptor_limit, std::size_t worker_slots) {
    const std::uint64_t reserve = fixed_reserve + reserve_per_worker * worker_slots;
    // Example: with 4 worker slots the reserve is 64 + 8 = 72, so a limit of 1024 gives (1024 -
    // 72) / 2 = 476 connections. Any limit up to 74 gives 1, which also keeps the subtraction
    // below from wrapping.
    if (descriptor_limit <= reserve + descriptors_per_connection) return 1;
    return static_cast<std::size_t>((descriptor_limit - reserve) / descriptors_per_connection);
}

std::shared_ptr<connection_limit_t> connection_limit_t::from_process_limit(std::size_t worker_slots) {
    return std::make_shared<connection_limit_t>(capacity_for(zyl::os::descriptor_limit().soft, worker_slots));
}

connection_limit_t::slot_t& connection_limit_t::slot_t::operator=(slot_t&& other) noexcept {
    if (this != &other) {
        // A slot that already holds a place gives it back before taking the other's, so reusing a
        // slot never leaves the count too high.
        if (owner) owner->give_back();
        owner = std::move(other.owner);
    }
    return *this;
}

connection_limit_t::slot_t::~slot_t() {
    if (owner) owner->give_back();
}

connection_limit_t::slot_t connection_limit_t::admit(const std::atomic<bool>& stopping,
                                                     std::chrono::milliseconds max_wait) {
    std::unique_lock lock(mutex);
    // Setting stopping wakes no one by itself; it is seen at the next release or when max_wait
    // runs out. It is read again after the wait, so a set flag yields an empty slot even when room
    // was free.
    if (!released.wait_for(lock, max_wait, [&] { return used < limit || stopping.load(); }) || stopping.load())
        return {};
    ++used;
    return slot_t(shared_from_this());
}

void connection_limit_t::wait_for_release(std::chrono::milliseconds max_wait) {
    std::unique_lock lock(mutex);
    const auto seen = releases;
    released.wait_for(lock, max_wait, [&] { return releases != seen; });
}

std::size_t connection_limit_t::in_use() {
    std::lock_guard lock(mutex);
    return used;
}

void connection_limit_t::give_back() {
    {
        std::lock_guard lock(mutex);
        --used;
        ++releases;
    }
    released.notify_all();
}

}  // namespace application
