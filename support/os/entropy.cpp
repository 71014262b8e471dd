/*
 * Fills a buffer from getrandom, looping because one call may deliver fewer bytes than asked or be
 * interrupted.
 */
#include "support/os/entropy.h"

#include <sys/random.h>

#include <cerrno>
#include <system_error>

namespace zyl::os {

void fill_entropy(void* buffer, size_t size) {
    auto* p = static_cast<unsigned char*>(buffer);
    while (size > 0) {
        ssize_t n = ::getrandom(p, size, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw std::system_error(errno, std::system_category(), "getrandom");
        }
        // Continue after the bytes already delivered.
        p += n;
        size -= static_cast<size_t>(n);
    }
}

}  // namespace zyl::os
