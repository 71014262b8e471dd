/*
 * Checks the fixed 76-byte message header that write_message_header fills and parse_message_header
 * reads back, byte by byte and as a round trip, and rejects ids that are not 18 bytes. It then
 * covers body_offset and for_each_block, which step over the length-prefixed blocks between header
 * and body. Last come finalize_reply, which rebuilds the packet by the kind of reply, and the
 * error body text.
 */
#include "event_bus/message.h"
#include "event_bus/wire_header.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using application::message_header_t;
using application::event_server::message_t;

const std::string id18 = "ABCDEFGHIJKLMNOPQR";

// The buffer is filled with 0x55 so that a byte the writer never touched shows up in a golden
// comparison. Zero padding, as in "short server padded", has to be written on purpose.
std::string encode(const message_header_t& h) {
    std::string out(76, '\x55');
    application::write_message_header(out.data(), h);
    return out;
}

// Compares bytes as hex so that a failure prints zero and high bytes readably; for example 0xf8
// prints as "f8".
std::string hex(const std::string& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

TEST(WireHeader, GoldenBytes) {
    struct case_t {
        const char* what;
        void (*set)(message_header_t&);
        size_t offset;
        std::string expected;
    };
    // Offsets as the cases show them: size at 0 to 3, flag bytes at 4 and 5, id at 6, server at 24
    // for 32 bytes, handler at 56 for 16 bytes, process index at 72 and lock counter at 74. In
    // byte 5 the lock mode sits from bit 3, so mode 4 gives 0x20 plus the default 0x02, which is
    // 0x22. Process index 70000 is 0x11170, and only its low 16 bits 0x1170 are kept.
    const case_t cases[] = {
        {"default flags", [](message_header_t&) {}, 4, std::string("\x00\x02", 2)},
        {"answer system sequential", [](message_header_t& h) { h.answer = h.system = h.sequential = true; }, 4,
         std::string("\x07\x02", 2)},
        {"error blocks require blocking inactive",
         [](message_header_t& h) { h.error = h.has_blocks = h.require_servers = h.blocking = h.include_inactive = true; },
         4, std::string("\xf8\x02", 2)},
        {"lock mode 4", [](message_header_t& h) { h.lock_mode = application::lock_mode_t{4}; }, 5, "\x22"},
        {"lock mode 7 bypass b0, no b1",
         [](message_header_t& h) { h.lock_mode = application::lock_mode_t{7}; h.bypass_pause = h.flag_b0 = true; h.flag_b1 = false; }, 5, "\x3d"},
        {"size little-endian", [](message_header_t& h) { h.size = 0x01020304; }, 0, "\x04\x03\x02\x01"},
        {"process index -1", [](message_header_t& h) { h.process_index = -1; }, 72, "\xff\xff"},
        {"process index 70000 keeps low bits", [](message_header_t& h) { h.process_index = 70000; }, 72, "\x70\x11"},
        {"lock counter", [](message_header_t& h) { h.lock_counter = 0x1234; }, 74, "\x34\x12"},
        {"server of 32 bytes has no terminator", [](message_header_t& h) { h.server = std::string(32, 's'); }, 24,
         std::string(32, 's')},
        {"server cut at 32", [](message_header_t& h) { h.server = std::string(31, 's') + "xyz"; }, 24,
         std::string(31, 's') + "x"},
        {"short server padded", [](message_header_t& h) { h.server = "main"; }, 24,
         std::string("main") + std::string(28, '\0')},
        {"handler of 16 bytes", [](message_header_t& h) { h.handler = std::string(16, 'h'); }, 56, std::string(16, 'h')},
        {"handler cut at 16", [](message_header_t& h) { h.handler = std::string(20, 'h'); }, 56, std::string(16, 'h')},
        {"id", [](message_header_t&) {}, 6, id18},
    };
    for (const auto& c : cases) {
        message_header_t h;
        // The writer throws on any id that is not 18 bytes, so each case needs a valid id before
        // its own change.
        h.id = id18;
        c.set(h);
        EXPECT_EQ(hex(encode(h).substr(c.offset, c.expected.size())), hex(c.expected)) << c.what;
    }
}

TEST(WireHeader, IdMustHaveEighteenBytes) {
    // Lengths one short, one over and empty must all throw the same runtime_error. If nothing is
    // thrown, the failure names that length.
    for (size_t n : {17u, 19u, 0u}) {
        message_header_t h;
        h.id = std::string(n, 'x');
        std::string out(76, '\0');
        try {
            application::write_message_header(out.data(), h);
            ADD_FAILURE() << n;
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "Incorrect message ID size");
        }
    }
}

TEST(WireHeader, RoundTrip) {
    message_header_t h;
    h.id = std::string("\x01\x7f", 2) + std::string(16, 'q');
    h.size = 123456;
    h.answer = h.sequential = h.blocking = h.flag_b0 = h.bypass_pause = true;
    h.flag_b1 = false;
    h.lock_mode = application::lock_mode_t{5};
    h.lock_counter = 65535;
    h.process_index = -7;
    h.server = std::string(32, 'S');
    h.handler = "api";
    // The local flag has no place on the wire, so it reads back false. event_name is not in the
    // header either, so the parse leaves the earlier value alone.
    h.local = true;
    auto bytes = encode(h);

    message_header_t back;
    back.event_name = "kept";
    application::parse_message_header(back, bytes.data());
    EXPECT_EQ(back.size, h.size);
    EXPECT_EQ(back.id, h.id);
    EXPECT_TRUE(back.answer && back.sequential && back.blocking && back.flag_b0 && back.bypass_pause);
    EXPECT_FALSE(back.system || back.error || back.has_blocks || back.require_servers || back.include_inactive ||
                 back.flag_b1);
    EXPECT_EQ(back.lock_mode, application::lock_mode_t{5});
    EXPECT_EQ(back.lock_counter, 65535);
    // Reading -7 back shows that the two index bytes are read as a signed 16-bit value.
    EXPECT_EQ(back.process_index, -7);
    EXPECT_EQ(back.server, h.server);
    EXPECT_EQ(back.handler, "api");
    EXPECT_FALSE(back.local);
    EXPECT_EQ(back.event_name, "kept");

    // A name with a zero byte inside reads back cut there; bits 6-7 of byte B
    // are ignored.
    bytes[56 + 1] = '\0';
    bytes[5] = static_cast<char>(bytes[5] | 0xc0);
    application::parse_message_header(back, bytes.data());
    EXPECT_EQ(back.handler, "a");
    EXPECT_EQ(back.lock_mode, application::lock_mode_t{5});
}

std::vector<char> packet_with(const std::string& payload) {
    std::vector<char> packet(76, 0);
    packet.insert(packet.end(), payload.begin(), payload.end());
    return packet;
}

// Builds a block as the cases expect it: a zero byte, a four-byte little-endian length of the
// data, one 'x' byte, then the data. That makes a six-byte head, so block("abc") spans 9 bytes.
std::string block(const std::string& data) {
    std::string b(1, '\0');
    uint32_t n = application::host_le(static_cast<uint32_t>(data.size()));
    b.append(reinterpret_cast<const char*>(&n), 4);
    b += 'x';
    return b + data;
}

TEST(WireHeader, BodyFollowsTheBlocksAndTruncatedBlocksStaySafe) {
    struct case_t {
        const char* what;
        std::string payload;
        size_t body_at;  // offset after the 76 header bytes
    };
    // A head cut short puts the body at the end of the payload. A length past the end still leaves
    // the body right after the six-byte head.
    const case_t cases[] = {
        {"no blocks", "{\"a\":1}", 0},
        {"one block", block("abc") + "{}", 9},
        {"two blocks", block("") + block("zz") + "{}", 6 + 8},
        {"empty payload", "", 0},
        {"head cut short", std::string("\0\x05\x00", 3), 3},
        {"length past the end", std::string("\0\xff\xff\xff\x7f", 5) + "x{}", 6},
    };
    for (const auto& c : cases) {
        auto packet = packet_with(c.payload);
        EXPECT_EQ(application::body_offset(packet), 76 + c.body_at) << c.what;
    }
    std::vector<std::string> seen;
    // The third block declares 9 data bytes but has none, so for_each_block must stop after "abc"
    // and "de". The callback's length counts the head, which is why the slice starts at offset
    // plus 6.
    auto packet = packet_with(block("abc") + block("de") + std::string("\0\x09\0\0\0x", 6));
    application::for_each_block(packet, [&](size_t offset, size_t length) {
        seen.emplace_back(packet.begin() + offset + 6, packet.begin() + offset + length);
    });
    EXPECT_EQ(seen, (std::vector<std::string>{"abc", "de"}));
}

TEST(FinalizeReply, AnswerPacketByKindOfMessage) {
    auto make = [] {
        message_t m(nullptr);
        m.header.id = id18;
        m.data = packet_with("{\"name\":\"x\"}");
        return m;
    };
    {
        // An error reply drops the body: the packet is only its 76 header bytes, the size is 0,
        // and flag byte 4 gets answer (0x01) and error (0x08).
        message_t m = make();
        m.header.error = true;
        application::event_server::finalize_reply(m);
        EXPECT_EQ(m.data.size(), 76u);
        EXPECT_EQ(m.header.size, 0u);
        EXPECT_EQ(m.data[4] & 0x09, 0x09);  // answer + error
    }
    {
        message_t m = make();
        application::event_server::finalize_reply(m);  // parallel, nothing collected
        EXPECT_EQ(m.data.size(), 76u);
        EXPECT_FALSE(m.header.has_blocks);
    }
    {
        message_t m = make();
        // The seven collected block bytes become the size of the reply, and local is cleared on
        // the way out.
        m.blocks.assign({0, 1, 0, 0, 0, 7, 'z'});
        m.header.local = true;
        application::event_server::finalize_reply(m);
        EXPECT_EQ(m.header.size, 7u);
        EXPECT_TRUE(m.header.has_blocks);
        EXPECT_FALSE(m.header.local);
    }
    {
        message_t m = make();
        // A sequential reply keeps its 12-byte JSON body and writes 12 into the low size byte at
        // 0. Running finalize a second time gives the same bytes.
        m.header.sequential = true;
        application::event_server::finalize_reply(m);
        application::event_server::finalize_reply(m);  // twice is the same packet
        EXPECT_EQ(std::string(m.data.begin() + 76, m.data.end()), "{\"name\":\"x\"}");
        EXPECT_EQ(m.header.size, 12u);
        EXPECT_EQ(m.data[0], 12);
    }
}

TEST(ErrorBody, CompactJsonWithLineEnd) {
    EXPECT_EQ(application::event_server::error_body_json("abc"), "{\"message\":\"abc\"}\n");
    // The slash and the quote both come out escaped, and the compact body ends in a single
    // newline.
    EXPECT_EQ(application::event_server::error_body_json("a/b\"c"), "{\"message\":\"a\\/b\\\"c\"}\n");
}

}  // namespace
