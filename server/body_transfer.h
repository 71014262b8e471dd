#pragma once
// Moving bytes between the client, a worker, memory and body files, in
// chunks of at most 64 KiB, with the caller's deadline checked after every
// send and receive.

#include "server/file_buffer.h"
#include "support/socket.h"

#include <cstdint>
#include <functional>
#include <memory>

namespace application {

constexpr int transfer_chunk = 65536;

// Throws when the caller's time is up; called after every send and receive.
using deadline_check_t = std::function<void()>;

// The next chunk of `left` bytes.
int chunk_of(std::uint64_t left);

// Nothing moved within the socket's time-out: the peer gets a moment.
void idle_pause();

// Sends all bytes, each send going on where the last one stopped.
void send_all(zyl::net::socket_t& socket, const char* data, std::uint64_t size, const deadline_check_t& check);

// A body that passes through the server whole before it goes on: a request
// body, or the rest of a response whose worker is being replaced. It is held
// in memory, or in a body file when it is large.
class spooled_body_t {
public:
    spooled_body_t(std::uint64_t size, bool in_memory);

    // Receives exactly the body's size from the socket; scratch holds
    // transfer_chunk bytes.
    void receive(zyl::net::socket_t& from, char* scratch, const deadline_check_t& check);
    // Sends the whole body, read back from its start.
    void send(zyl::net::socket_t& to, char* scratch, const deadline_check_t& check);

private:
    const std::uint64_t size;
    std::unique_ptr<char[]> memory;
    std::unique_ptr<file_buffer_t> file;
};

}  // namespace application
