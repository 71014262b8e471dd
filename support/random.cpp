/*
 * Serves random bytes from one shared 4096-byte pool, refilled from the operating system only when
 * fully used. A mutex guards the pool. random_bytes and random_wire_text draw from it, and
 * same_secret compares without stopping at the first differing byte.
 */
#include "support/random.h"

#include "support/os/entropy.h"

#include <algorithm>
#include <mutex>

namespace zyl {

namespace {

// Entropy is drawn in blocks so that a message id costs no system call.
class entropy_pool_t {
public:
    void take(unsigned char* out, size_t n) {
        std::lock_guard lock(mutex);
        while (n > 0) {
            // used starts at the pool size, so the first take fills the pool.
            if (used == sizeof pool) {
                os::fill_entropy(pool, sizeof pool);
                used = 0;
            }
            size_t chunk = std::min(n, sizeof pool - used);
            for (size_t i = 0; i < chunk; ++i) {
                out[i] = pool[used + i];
                // Each byte handed out is zeroed, so no copy of it stays in the pool.
                pool[used + i] = 0;
            }
            used += chunk;
            out += chunk;
            n -= chunk;
        }
    }

private:
    std::mutex mutex;
    unsigned char pool[4096] = {};
    size_t used = sizeof pool;
};

entropy_pool_t& pool() {
    // Allocated and never deleted, so it stays usable during static destruction.
    static entropy_pool_t* instance = new entropy_pool_t();
    return *instance;
}

}  // namespace

void random_bytes(void* out, size_t n) { pool().take(static_cast<unsigned char*>(out), n); }

std::string random_wire_text(size_t n) {
    std::string text(n, '\0');
    random_bytes(text.data(), n);
    for (char& c : text) {
        // Each byte is folded to 0..127, and 0 becomes 1. For example, 0x80 gives 0 and then 1,
        // and 0xC1 gives 65.
        c = static_cast<char>(static_cast<unsigned char>(c) % 128);
        if (c == 0) c = 1;
    }
    return text;
}

bool same_secret(std::string_view a, std::string_view b) {
    // A length mismatch alone marks a difference, but the loop still runs over the shorter length.
    unsigned char difference = a.size() == b.size() ? 0 : 1;
    const size_t n = std::min(a.size(), b.size());
    for (size_t i = 0; i < n; ++i) difference |= static_cast<unsigned char>(a[i] ^ b[i]);
    return difference == 0;
}

}  // namespace zyl
