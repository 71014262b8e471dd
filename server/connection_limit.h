#pragma once
// How many client connections the process serves at once.
//
// Every kept-alive client holds two descriptors (its connection and its data
// connection to a worker), so about half the descriptor limit can be served,
// less a reserve for the workers' bus links and process handles, listeners,
// log files and body files. A client beyond that waits in the listener's
// backlog until a connection ends, instead of being accepted and then
// dropped for want of a descriptor. One limit is shared by every endpoint of
// the server.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

namespace application {

class connection_limit_t : public std::enable_shared_from_this<connection_limit_t> {
public:
    explicit connection_limit_t(std::size_t capacity);

    // The connections a descriptor limit allows beside the given number of
    // worker slots; at least 1.
    static std::size_t capacity_for(std::uint64_t descriptor_limit, std::size_t worker_slots);
    // A limit from this process's current descriptor limit.
    static std::shared_ptr<connection_limit_t> from_process_limit(std::size_t worker_slots);

    // One admitted connection; its place is given back when the slot goes.
    class slot_t {
    public:
        slot_t() = default;
        explicit slot_t(std::shared_ptr<connection_limit_t> owner) : owner(std::move(owner)) {}
        slot_t(slot_t&&) noexcept = default;
        slot_t& operator=(slot_t&& other) noexcept;
        ~slot_t();
        explicit operator bool() const { return owner != nullptr; }

    private:
        std::shared_ptr<connection_limit_t> owner;
    };

    // A slot once there is room; an empty one when `stopping` is set or
    // max_wait passed first.
    slot_t admit(const std::atomic<bool>& stopping, std::chrono::milliseconds max_wait);
    // After an accept that failed for want of descriptors: waits until a
    // connection ends, at most max_wait.
    void wait_for_release(std::chrono::milliseconds max_wait);

    std::size_t capacity() const { return limit; }
    std::size_t in_use();

private:
    void give_back();

    const std::size_t limit;
    std::mutex mutex;
    std::condition_variable released;
    std::size_t used = 0;
    std::uint64_t releases = 0;
};

}  // namespace application
