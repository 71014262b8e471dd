/*
 * Moves bytes in steps of at most transfer_chunk, treating a zero-byte send or receive as a step
 * that moved nothing: it pauses, retries, and leaves the deadline check to decide when to give up.
 * spooled_body_t is filled once by receive, then drained by send, either straight from its memory
 * block or from its body file, chunk by chunk.
 */
#include "server/body_transfer.h"

#include <algorithm>
#include <chrono>
#include <thread>

namespace application {

int chunk_of(std::uint64_t left) { return static_cast<int>(std::min<std::uint64_t>(left, transfer_chunk)); }

void idle_pause() { std::this_thread::sleep_for(std::chrono::milliseconds(10)); }

void send_all(zyl::net::socket_t& socket, const char* data, std::uint64_t size, const deadline_check_t& check) {
    for (std::uint64_t sent = 0; sent < size;) {
        // A send of 0 bytes leaves sent unchanged, so the same range is offered again after the
        // pause.
        int n = socket.send(data + sent, chunk_of(size - sent));
        if (n == 0) idle_pause();
        sent += static_cast<std::uint64_t>(n);
        check();
    }
}

spooled_body_t::spooled_body_t(std::uint64_t size, bool in_memory) : size(size) {
    if (in_memory)
        memory = std::make_unique_for_overwrite<char[]>(size);
    else
        file = std::make_unique<file_buffer_t>();
}

void spooled_body_t::receive(zyl::net::socket_t& from, char* scratch, const deadline_check_t& check) {
    for (std::uint64_t received = 0; received < size;) {
        // In memory the bytes land straight at their final offset; otherwise each chunk passes
        // through scratch and is appended to the file.
        char* into = memory ? memory.get() + received : scratch;
        int n = from.recv(into, chunk_of(size - received));
        if (n == 0)
            idle_pause();
        else if (file)
            file->write(scratch, n);
        received += static_cast<std::uint64_t>(n);
        check();
    }
}

void spooled_body_t::send(zyl::net::socket_t& to, char* scratch, const deadline_check_t& check) {
    if (memory) {
        send_all(to, memory.get(), size, check);
        return;
    }
    for (std::uint64_t left = size; left > 0;) {
        const int n = chunk_of(left);
        file->read(scratch, static_cast<unsigned>(n));
        send_all(to, scratch, static_cast<std::uint64_t>(n), check);
        left -= static_cast<std::uint64_t>(n);
    }
}

}  // namespace application
