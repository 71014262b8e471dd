#pragma once
// Cuts a link's byte stream into packets: a 76-byte header, then as many
// payload bytes as its size field says.
//
// While the link is not ready a packet may hold at most 10000 bytes, so a
// stranger cannot make the server buffer much before identifying itself. A
// packet buffer grows only as its bytes arrive: a declared size reserves
// nothing up front.

#include "event_bus/wire_header.h"

#include <cstdint>
#include <stdexcept>
#include <vector>

namespace application::event_server {

constexpr std::uint64_t not_ready_packet_limit = 10000;

struct framed_packet_t {
    message_header_t header;
    std::vector<char> data;
};

class message_framer_t {
public:
    // Appends the bytes; every packet they complete is added to `out` in
    // stream order. Throws std::runtime_error
    // "Message size exceeded during connection initialization" when a packet
    // of a link that is not ready declares more than the limit.
    void feed(const char* data, size_t size, bool link_ready, std::vector<framed_packet_t>& out);

    // Bytes of the packet being assembled (header bytes included).
    size_t buffered() const { return current.size(); }
    size_t capacity() const { return current.capacity(); }

private:
    // Decodes the header of the next packet and checks its size.
    void start_packet(const char* raw_header, bool link_ready);

    std::vector<char> current;
    bool header_decoded = false;
    std::uint64_t packet_size = 0;
    message_header_t header;
};

}  // namespace application::event_server
