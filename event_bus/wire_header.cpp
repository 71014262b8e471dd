/*
 * Encodes and decodes the fixed 76-byte header field by field at fixed offsets, packing the
 * booleans into two flag bytes and passing integers through host_le so the wire stays
 * little-endian on any host. Names travel as fixed-width, zero-padded fields through put_name and
 * get_name. body_offset relies on for_each_block to step over the binary blocks that lead the
 * payload.
 */
#include "event_bus/wire_header.h"

#include "support/random.h"

#include <stdexcept>

namespace application {

namespace {

// The whole field is zeroed first, so a 3-byte name in a 16-byte field leaves 13 NUL bytes; a name
// of width bytes or more is cut to width and has no NUL.
void put_name(char* out, const std::string& name, size_t width) {
    std::memset(out, 0, width);
    std::memcpy(out, name.data(), std::min(name.size(), width));
}

// Stops at the first NUL or after width bytes, so a field filled to its full width still decodes.
std::string get_name(const char* in, size_t width) {
    size_t n = 0;
    while (n < width && in[n] != 0) ++n;
    return std::string(in, n);
}

}  // namespace

void write_message_header(char* out, const message_header_t& header) {
    std::uint32_t size = host_le(header.size);
    std::memcpy(out, &size, 4);
    unsigned char a = (header.answer ? 0x01 : 0) | (header.system ? 0x02 : 0) | (header.sequential ? 0x04 : 0) |
                      (header.error ? 0x08 : 0) | (header.has_blocks ? 0x10 : 0) | (header.require_servers ? 0x20 : 0) |
                      (header.blocking ? 0x40 : 0) | (header.include_inactive ? 0x80 : 0);
    unsigned char b = (header.flag_b0 ? 0x01 : 0) | (header.flag_b1 ? 0x02 : 0) | (header.bypass_pause ? 0x04 : 0) |
                      static_cast<unsigned char>((static_cast<unsigned>(header.lock_mode) & 0x07) << 3);
    out[4] = static_cast<char>(a);
    out[5] = static_cast<char>(b);
    // Bytes 0 to 5 of out are already written when this throws.
    if (header.id.size() != message_id_size) throw std::runtime_error("Incorrect message ID size");
    std::memcpy(out + 6, header.id.data(), message_id_size);
    put_name(out + 24, header.server, server_name_size);
    put_name(out + 56, header.handler, handler_name_size);
    std::int16_t index = host_le(static_cast<std::int16_t>(header.process_index));
    std::memcpy(out + 72, &index, 2);
    std::uint16_t counter = host_le(header.lock_counter);
    std::memcpy(out + 74, &counter, 2);
}

void parse_message_header(message_header_t& header, const char* raw) {
    std::uint32_t size;
    std::memcpy(&size, raw, 4);
    header.size = host_le(size);
    auto a = static_cast<unsigned char>(raw[4]);
    auto b = static_cast<unsigned char>(raw[5]);
    header.answer = a & 0x01;
    header.system = a & 0x02;
    header.sequential = a & 0x04;
    header.error = a & 0x08;
    header.has_blocks = a & 0x10;
    header.require_servers = a & 0x20;
    header.blocking = a & 0x40;
    header.include_inactive = a & 0x80;
    header.flag_b0 = b & 0x01;
    header.flag_b1 = b & 0x02;
    header.bypass_pause = b & 0x04;
    header.lock_mode = static_cast<lock_mode_t>((b >> 3) & 0x07);
    header.id.assign(raw + 6, message_id_size);
    header.server = get_name(raw + 24, server_name_size);
    header.handler = get_name(raw + 56, handler_name_size);
    std::int16_t index;
    std::memcpy(&index, raw + 72, 2);
    header.process_index = host_le(index);
    std::uint16_t counter;
    std::memcpy(&counter, raw + 74, 2);
    header.lock_counter = host_le(counter);
    // A header read from the wire is never marked as a local request.
    header.local = false;
}

std::string make_message_id() { return zyl::random_wire_text(message_id_size); }

size_t body_offset(const std::vector<char>& packet) {
    size_t p = header_size;
    // Each complete block moves p behind it: one block of length 10 at offset 76 leaves p at 92.
    for_each_block(packet, [&](size_t offset, size_t length) { p = offset + length; });
    // A block head that does not fit, or whose data runs past the end, ends the
    // scan behind that head, as the body then starts inside the block.
    if (p < packet.size() && packet[p] == 0) p = std::min(packet.size(), p + 6);
    // A packet shorter than the header, say 50 bytes, yields 50 rather than 76.
    return std::min(p, packet.size());
}

}  // namespace application
