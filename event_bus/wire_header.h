#pragma once
// The 76-byte wire header of every bus packet and the codec around it.
//
//   0  u32  payload size          24 char[32] server name, NUL-padded
//   4  u8   flags A               56 char[16] handler name, NUL-padded
//   5  u8   flags B + lock mode   72 i16  process index (pair)
//   6  [18] message id            74 u16  lock counter
//
// Integers are little-endian. The payload is zero or more binary blocks
// (0x00, u32 length, one opaque byte, data) followed by the JSON body.
// Bits 6-7 of byte 5 carry nothing (ignored when read, zero when written)
// and a name ends at its first NUL: a decoded header written again differs
// from the bytes it came from only there.

#include <bit>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace application {

constexpr size_t header_size = 76;
constexpr size_t message_id_size = 18;
constexpr size_t server_name_size = 32;
constexpr size_t handler_name_size = 16;

template <typename T>
T host_le(T value) {
    if constexpr (std::endian::native == std::endian::little) {
        return value;
    } else {
        T out{};
        auto* src = reinterpret_cast<const unsigned char*>(&value);
        auto* dst = reinterpret_cast<unsigned char*>(&out);
        for (size_t i = 0; i < sizeof(T); ++i) dst[i] = src[sizeof(T) - 1 - i];
        return out;
    }
}

// The event lock a message asks for, bits 3-5 of the second flag byte: none,
// a lock of this server under the sender's handler or for every handler, or
// the same for the whole cluster. The values 5 to 7 lock like `local`.
enum class lock_mode_t : std::uint8_t { none = 0, local_handler = 1, local = 2, cluster_handler = 3, cluster = 4 };

struct message_header_t {
    std::uint32_t size = 0;
    std::string id;
    std::string server;
    bool answer = false;
    bool error = false;
    bool has_blocks = false;
    bool system = false;
    std::string handler;
    int process_index = 0;
    bool sequential = false;
    bool require_servers = false;
    bool blocking = false;
    bool include_inactive = false;
    bool flag_b0 = false;
    bool flag_b1 = true;
    bool bypass_pause = false;
    // A request that this server's own send operations issued and await.
    bool local = false;
    lock_mode_t lock_mode = lock_mode_t::none;
    std::uint16_t lock_counter = 0;
    // The lock identity read from the body when the event lock is taken, so
    // that the release unlocks exactly the same lock.
    std::string event_name;
    std::string lock_id;
    std::string lock_key;
};

// Throws std::runtime_error("Incorrect message ID size") unless the id has
// exactly 18 bytes.
void write_message_header(char* out, const message_header_t& header);
void parse_message_header(message_header_t& header, const char* raw);

// A fresh message id: 18 bytes from 1 to 127.
std::string make_message_id();

// Offset of the JSON body in a packet: behind the header and any leading
// binary blocks. A block that would run past the end stops the scan.
size_t body_offset(const std::vector<char>& packet);

// Calls visit(offset, total_length) for each complete binary block that
// leads the payload, in order.
template <typename Visit>
void for_each_block(const std::vector<char>& packet, Visit&& visit) {
    size_t p = header_size;
    const size_t end = packet.size();
    while (p < end && packet[p] == 0) {
        if (end - p < 6) return;
        std::uint32_t length;
        std::memcpy(&length, packet.data() + p + 1, 4);
        length = host_le(length);
        if (length > end - p - 6) return;
        visit(p, static_cast<size_t>(6) + length);
        p += 6 + length;
    }
}

}  // namespace application
