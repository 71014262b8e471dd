/*
 * Checks message_framer_t, which cuts a byte stream that arrives in reads of any size into whole
 * packets, each a 76-byte header followed by as many payload bytes as the header declares.
 * packet() builds such a packet with write_message_header, and frame() feeds a stream to one
 * framer in chosen chunk sizes. The tests check four things: chunking never changes the packets, a
 * packet appears only when its last byte arrives, a link that is not yet ready is held to 10000
 * bytes, and a huge declared size reserves no memory.
 */
#include "event_bus/framer.h"

#include <gtest/gtest.h>

#include <random>

namespace {

using application::event_server::framed_packet_t;
using application::event_server::message_framer_t;

// The header's size field is set to the payload length and written into 76 zero bytes, then the
// payload is appended. So packet(10, 'b') is 86 bytes long, and the id defaults to eighteen 'i'
// characters.
std::string packet(size_t payload_size, char fill, const std::string& id = std::string(18, 'i')) {
    application::message_header_t h;
    h.id = id;
    h.size = static_cast<uint32_t>(payload_size);
    std::string out(76, '\0');
    application::write_message_header(out.data(), h);
    return out + std::string(payload_size, fill);
}

// All chunks are fed as a ready link. The sum of the chunks must equal the stream length, and
// nothing may stay buffered afterwards. Each packet's data is returned with its header, because
// the result is compared with whole packet() strings.
std::vector<std::string> frame(const std::string& stream, const std::vector<size_t>& chunks) {
    message_framer_t framer;
    std::vector<framed_packet_t> out;
    size_t pos = 0;
    for (size_t chunk : chunks) {
        framer.feed(stream.data() + pos, chunk, true, out);
        pos += chunk;
    }
    EXPECT_EQ(pos, stream.size());
    EXPECT_EQ(framer.buffered(), 0u);
    std::vector<std::string> packets;
    for (auto& p : out) packets.emplace_back(p.data.begin(), p.data.end());
    return packets;
}

// The stream is 76 + 86 + 200076 = 200238 bytes, and every split of it must give back exactly a, b
// and c.
TEST(Framer, ChunkSplitsGiveTheSamePackets) {
    const std::string a = packet(0, 'a');
    const std::string b = packet(10, 'b');
    const std::string c = packet(200000, 'c');
    const std::string stream = a + b + c;
    const std::vector<std::string> expected{a, b, c};

    struct case_t {
        const char* what;
        std::vector<size_t> chunks;
    };
    std::vector<case_t> cases{
        {"all in one read", {stream.size()}},
        {"boundaries exactly at read ends", {a.size(), b.size(), c.size()}},
        {"header split 1/75", {1, 75, b.size(), c.size()}},
        {"one byte short of a boundary", {a.size() + b.size() - 1, 1, c.size()}},
        {"reads of 65536", {}},
        {"random small reads", {}},
    };
    // The 65536-byte reads come out as three full reads, 196608 bytes in all, and a last read of
    // 3630 bytes.
    for (size_t left = stream.size(); left > 0;) {
        size_t n = std::min<size_t>(65536, left);
        cases[4].chunks.push_back(n);
        left -= n;
    }
    // The fixed seed makes the 1-to-100-byte reads repeat on every run. The last read is cut to
    // whatever bytes are left.
    std::mt19937 rng(7);
    for (size_t left = stream.size(); left > 0;) {
        size_t n = std::min<size_t>(1 + rng() % 100, left);
        cases[5].chunks.push_back(n);
        left -= n;
    }
    // The case's text names the split that failed.
    for (const auto& c : cases) EXPECT_EQ(frame(stream, c.chunks), expected) << c.what;
}

TEST(Framer, PacketsArriveWholeOnlyAtTheirLastByte) {
    message_framer_t framer;
    std::vector<framed_packet_t> out;
    std::string p = packet(100, 'x');
    // All bytes but the last are fed, so no packet may appear yet.
    framer.feed(p.data(), p.size() - 1, true, out);
    EXPECT_TRUE(out.empty());
    framer.feed(p.data() + p.size() - 1, 1, true, out);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].header.size, 100u);
    EXPECT_EQ(out[0].header.id, std::string(18, 'i'));
}

TEST(Framer, LinksThatAreNotReadyTakeAtMostTenThousandBytes) {
    // 9924 payload bytes plus the 76-byte header make exactly 10000 bytes, which passes. One
    // payload byte more makes 10001, which is refused.
    for (auto [size, refused] : {std::pair{9924u, false}, std::pair{9925u, true}}) {
        message_framer_t framer;
        std::vector<framed_packet_t> out;
        std::string p = packet(size, 'x');
        if (refused) {
            // Refused as soon as the header is in, before any payload.
            try {
                // Only the 76 header bytes are fed, so the refusal can come from the declared size
                // alone.
                framer.feed(p.data(), 76, false, out);
                // This line is reached only when feed did not throw.
                ADD_FAILURE() << size;
            } catch (const std::runtime_error& e) {
                EXPECT_STREQ(e.what(), "Message size exceeded during connection initialization");
            }
        } else {
            framer.feed(p.data(), p.size(), false, out);
            EXPECT_EQ(out.size(), 1u);
        }
    }
    // The same payload limit does not hold once the link is ready: a 20000-byte payload passes.
    message_framer_t ready;
    std::vector<framed_packet_t> out;
    std::string big = packet(20000, 'y');
    ready.feed(big.data(), big.size(), true, out);
    EXPECT_EQ(out.size(), 1u);
}

TEST(Framer, DeclaredSizeReservesNothing) {
    message_framer_t framer;
    std::vector<framed_packet_t> out;
    application::message_header_t h;
    h.id = std::string(18, 'i');
    // The largest uint32 value is declared as the payload size.
    h.size = 0xFFFFFFFFu;
    std::string header(76, '\0');
    application::write_message_header(header.data(), h);
    framer.feed(header.data(), header.size(), true, out);
    std::string some(1000, 'z');
    framer.feed(some.data(), some.size(), true, out);
    EXPECT_TRUE(out.empty());
    // 76 header bytes plus 1000 payload bytes are held. Capacity stays under 65536, so the buffer
    // grows with the bytes received, not with the declared size.
    EXPECT_EQ(framer.buffered(), 1076u);
    EXPECT_LT(framer.capacity(), 1u << 16);
}

}  // namespace
