#pragma once
// What the fuzz targets share: how an input is cut into the reads the code
// under test would see, and the check that turns a broken property into a
// crash libFuzzer reports.
//
// An input starts with its control bytes:
//
//   byte 0          low four bits: n, the number of pieces with a set length
//   next `flags`    bytes of per-piece flag bits (bit i for piece i), if any
//   next n bytes    the length of each such piece, 0..255
//   the rest        the payload; whatever the pieces leave over is one last
//                   piece
//
// A piece never runs past the payload: lengths are cut to what is left.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#define ZYL_FUZZ_CHECK(condition)                                                                       \
    do {                                                                                                \
        if (!(condition)) {                                                                             \
            std::fprintf(stderr, "%s:%d: property broken: %s\n", __FILE__, __LINE__, #condition);       \
            std::abort();                                                                               \
        }                                                                                               \
    } while (0)

namespace zyl_fuzz {

struct split_input_t {
    const char* payload = nullptr;
    std::size_t size = 0;
    // Lengths in order; they add up to size.
    std::vector<std::size_t> pieces;
    std::uint32_t flags = 0;

    bool flag(std::size_t piece) const { return piece < 32 && (flags >> piece) & 1u; }
};

// False when the input is too short to hold its own control bytes.
inline bool read_split_input(const std::uint8_t* data, std::size_t size, std::size_t flag_bytes,
                             split_input_t& input) {
    if (size < 1 + flag_bytes) return false;
    const std::size_t count = data[0] & 0x0f;
    std::size_t at = 1;
    input.flags = 0;
    for (std::size_t i = 0; i < flag_bytes && i < 4; ++i) input.flags |= std::uint32_t(data[at + i]) << (8 * i);
    at += flag_bytes;
    if (size - at < count) return false;
    const std::uint8_t* lengths = data + at;
    at += count;
    input.payload = reinterpret_cast<const char*>(data + at);
    input.size = size - at;
    input.pieces.clear();
    std::size_t left = input.size;
    for (std::size_t i = 0; i < count; ++i) {
        const std::size_t n = lengths[i] < left ? lengths[i] : left;
        input.pieces.push_back(n);
        left -= n;
    }
    input.pieces.push_back(left);
    return true;
}

}  // namespace zyl_fuzz
