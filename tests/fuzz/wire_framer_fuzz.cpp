// The bus's framing of a link's byte stream: the framer gets the bytes in
// feeds of any size, each while the link is or is not ready, and must cut
// exactly the packets (and refuse exactly the oversized first packets) that
// reading the whole stream at once gives. Every header it decodes must encode
// back to the bytes it came from, and the block scan of every packet must stay
// inside it.
//
// Input: see fuzz_input.h, with two flag bytes: bit i says whether the link
// is ready during feed i.

#include "event_bus/framer.h"
#include "event_bus/wire_header.h"
#include "fuzz_input.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <vector>

namespace {

using application::header_size;
using application::message_header_t;
using application::event_server::framed_packet_t;
using application::event_server::message_framer_t;
using application::event_server::not_ready_packet_limit;

bool same_wire_fields(const message_header_t& a, const message_header_t& b) {
    return a.size == b.size && a.id == b.id && a.server == b.server && a.answer == b.answer && a.error == b.error &&
           a.has_blocks == b.has_blocks && a.system == b.system && a.handler == b.handler &&
           a.process_index == b.process_index && a.sequential == b.sequential &&
           a.require_servers == b.require_servers && a.blocking == b.blocking &&
           a.include_inactive == b.include_inactive && a.flag_b0 == b.flag_b0 && a.flag_b1 == b.flag_b1 &&
           a.bypass_pause == b.bypass_pause && a.lock_mode == b.lock_mode && a.lock_counter == b.lock_counter;
}

// A name field read back: its bytes up to the first NUL, zeros behind.
void check_name_field(const char* raw, const char* again, std::size_t width) {
    bool ended = false;
    for (std::size_t i = 0; i < width; ++i) {
        ended = ended || raw[i] == 0;
        ZYL_FUZZ_CHECK(again[i] == (ended ? 0 : raw[i]));
    }
}

// Decodes 76 bytes, encodes the result with its 18-byte id and compares.
// Only what the layout cannot carry may differ: the two unused top bits of
// byte 5 and the bytes behind a name's first NUL.
void check_round_trip(const char* raw) {
    message_header_t header;
    header.local = true;
    header.event_name = "kept";
    application::parse_message_header(header, raw);
    ZYL_FUZZ_CHECK(!header.local);
    ZYL_FUZZ_CHECK(header.event_name == "kept");
    ZYL_FUZZ_CHECK(header.id.size() == application::message_id_size);
    ZYL_FUZZ_CHECK(header.server.size() <= application::server_name_size);
    ZYL_FUZZ_CHECK(header.handler.size() <= application::handler_name_size);
    ZYL_FUZZ_CHECK(static_cast<unsigned>(header.lock_mode) <= 7);

    std::vector<char> again(header_size);
    application::write_message_header(again.data(), header);
    ZYL_FUZZ_CHECK(std::memcmp(again.data(), raw, 5) == 0);
    ZYL_FUZZ_CHECK(again[5] == static_cast<char>(raw[5] & 0x3f));
    ZYL_FUZZ_CHECK(std::memcmp(again.data() + 6, raw + 6, application::message_id_size) == 0);
    check_name_field(raw + 24, again.data() + 24, application::server_name_size);
    check_name_field(raw + 56, again.data() + 56, application::handler_name_size);
    ZYL_FUZZ_CHECK(std::memcmp(again.data() + 72, raw + 72, 4) == 0);

    message_header_t back;
    application::parse_message_header(back, again.data());
    ZYL_FUZZ_CHECK(same_wire_fields(header, back));
}

// Blocks lead the payload one after another, each whole inside the packet,
// and the body starts behind them.
void check_blocks(const std::vector<char>& packet) {
    std::size_t next = header_size;
    application::for_each_block(packet, [&](std::size_t offset, std::size_t length) {
        ZYL_FUZZ_CHECK(offset == next);
        ZYL_FUZZ_CHECK(length >= 6 && length <= packet.size() - offset);
        ZYL_FUZZ_CHECK(packet[offset] == 0);
        std::uint32_t declared;
        std::memcpy(&declared, packet.data() + offset + 1, 4);
        ZYL_FUZZ_CHECK(application::host_le(declared) == length - 6);
        next = offset + length;
    });
    const std::size_t body = application::body_offset(packet);
    ZYL_FUZZ_CHECK(body >= next && body <= packet.size());
}

struct framing_t {
    // Offset and length of each whole packet in the stream.
    std::vector<std::pair<std::size_t, std::size_t>> packets;
    bool refused = false;
    std::size_t refused_feed = 0;
    std::size_t pending = 0;  // bytes of an unfinished packet at the end
};

// The packets of the whole stream, read at once. A header is judged by the
// readiness of the feed that brings its last byte.
framing_t frame_at_once(const zyl_fuzz::split_input_t& input) {
    auto feed_of = [&](std::size_t position) {
        std::size_t end = 0;
        for (std::size_t i = 0; i < input.pieces.size(); ++i) {
            end += input.pieces[i];
            if (position < end) return i;
        }
        return input.pieces.size();
    };
    framing_t framing;
    std::size_t at = 0;
    while (input.size - at >= header_size) {
        std::uint32_t size;
        std::memcpy(&size, input.payload + at, 4);
        const std::uint64_t length = header_size + std::uint64_t(application::host_le(size));
        const std::size_t feed = feed_of(at + header_size - 1);
        if (!input.flag(feed) && length > not_ready_packet_limit) {
            framing.refused = true;
            framing.refused_feed = feed;
            return framing;
        }
        if (input.size - at < length) break;
        framing.packets.emplace_back(at, static_cast<std::size_t>(length));
        at += static_cast<std::size_t>(length);
    }
    framing.pending = input.size - at;
    return framing;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    zyl_fuzz::split_input_t input;
    if (!zyl_fuzz::read_split_input(data, size, 2, input)) return 0;

    if (input.size >= header_size) {
        const std::vector<char> raw(input.payload, input.payload + header_size);
        check_round_trip(raw.data());
    }

    message_framer_t framer;
    std::vector<framed_packet_t> out;
    bool refused = false;
    std::size_t refused_feed = 0;
    std::size_t at = 0;
    for (std::size_t i = 0; i < input.pieces.size(); ++i) {
        const std::size_t n = input.pieces[i];
        // A block of exactly the fed bytes, so a read past them shows.
        const std::vector<char> piece(input.payload + at, input.payload + at + n);
        at += n;
        try {
            framer.feed(piece.data(), n, input.flag(i), out);
        } catch (const std::runtime_error& e) {
            ZYL_FUZZ_CHECK(std::strcmp(e.what(), "Message size exceeded during connection initialization") == 0);
            refused = true;
            refused_feed = i;
            break;
        }
        // The buffer grows with the bytes that came, not with a declared size.
        ZYL_FUZZ_CHECK(framer.capacity() <= 2 * framer.buffered() + header_size);
    }

    const framing_t expected = frame_at_once(input);
    ZYL_FUZZ_CHECK(refused == expected.refused);
    if (refused) ZYL_FUZZ_CHECK(refused_feed == expected.refused_feed);
    if (!refused) ZYL_FUZZ_CHECK(framer.buffered() == expected.pending);
    ZYL_FUZZ_CHECK(out.size() == expected.packets.size());
    for (std::size_t i = 0; i < out.size(); ++i) {
        const auto [offset, length] = expected.packets[i];
        const framed_packet_t& packet = out[i];
        ZYL_FUZZ_CHECK(packet.data.size() == length);
        ZYL_FUZZ_CHECK(std::equal(packet.data.begin(), packet.data.end(), input.payload + offset));
        message_header_t decoded;
        application::parse_message_header(decoded, packet.data.data());
        ZYL_FUZZ_CHECK(same_wire_fields(packet.header, decoded));
        ZYL_FUZZ_CHECK(packet.data.size() == header_size + packet.header.size);
        check_round_trip(packet.data.data());
        check_blocks(packet.data);
    }
    return 0;
}
