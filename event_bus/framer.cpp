/*
 * Cuts arbitrary chunks of a link's stream into whole packets, keeping any partial packet in
 * current between calls. start_packet decodes a header and sets packet_size; feed either copies a
 * packet out in one piece when the chunk already holds all of it, or gathers header bytes and then
 * payload bytes until packet_size is reached, then resets for the next packet.
 */
#include "event_bus/framer.h"

#include <algorithm>

namespace application::event_server {

void message_framer_t::start_packet(const char* raw_header, bool link_ready) {
    parse_message_header(header, raw_header);
    // Widened to 64 bits before the add, so a huge declared size cannot wrap; with header_size 76
    // and a size field of 100, packet_size is 176.
    packet_size = header_size + static_cast<std::uint64_t>(header.size);
    if (!link_ready && packet_size > not_ready_packet_limit)
        throw std::runtime_error("Message size exceeded during connection initialization");
}

void message_framer_t::feed(const char* data, size_t size, bool link_ready, std::vector<framed_packet_t>& out) {
    while (size > 0) {
        if (current.empty() && size >= header_size) {
            // The usual case: a whole header in hand. Once its packet is all
            // here too, it is taken in one piece.
            start_packet(data, link_ready);
            if (packet_size <= size) {
                const auto whole = static_cast<size_t>(packet_size);
                out.push_back(framed_packet_t{std::move(header), std::vector<char>(data, data + whole)});
                header = {};
                packet_size = 0;
                data += whole;
                size -= whole;
                continue;
            }
            // Only part of this packet has arrived, and its header is already decoded, so later
            // calls skip straight to the payload step below.
            header_decoded = true;
            current.reserve(size);
            current.insert(current.end(), data, data + size);
            return;
        }
        if (!header_decoded) {
            size_t take = std::min(size, header_size - current.size());
            current.insert(current.end(), data, data + take);
            data += take;
            size -= take;
            if (current.size() < header_size) return;
            start_packet(current.data(), link_ready);
            header_decoded = true;
        }
        // Cannot underflow: packet_size is at least header_size, and take is capped by missing, so
        // current never grows past packet_size.
        std::uint64_t missing = packet_size - current.size();
        size_t take = static_cast<size_t>(std::min<std::uint64_t>(missing, size));
        current.insert(current.end(), data, data + take);
        data += take;
        size -= take;
        if (current.size() == packet_size) {
            out.push_back(framed_packet_t{std::move(header), std::move(current)});
            current = {};
            header = {};
            header_decoded = false;
            packet_size = 0;
        }
    }
}

}  // namespace application::event_server
