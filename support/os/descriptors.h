#pragma once
// The process's limit on open descriptors (RLIMIT_NOFILE).

#include <cstdint>

namespace zyl::os {

struct descriptor_limit_t {
    std::uint64_t soft = 0;
    std::uint64_t hard = 0;
};

descriptor_limit_t descriptor_limit();

// Raises the soft limit as far as the hard limit (and the kernel's nr_open)
// allow; returns the limits as they are afterwards.
descriptor_limit_t raise_descriptor_limit();

}  // namespace zyl::os
