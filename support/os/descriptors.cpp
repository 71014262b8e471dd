/*
 * Reads and raises the process's RLIMIT_NOFILE pair: the soft limit is lifted to the hard one, or
 * to the kernel's nr_open when the hard limit is unlimited.
 */
#include "support/os/descriptors.h"

#include <sys/resource.h>

#include <fstream>

namespace zyl::os {

namespace {

// The most descriptors the kernel gives one process.
rlim_t kernel_maximum() {
    std::ifstream in("/proc/sys/fs/nr_open");
    rlim_t value = 0;
    // Unreadable or zero content uses the fallback below.
    if (in >> value && value > 0) return value;
    return 1048576;
}

}  // namespace

descriptor_limit_t descriptor_limit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return {};
    return {static_cast<std::uint64_t>(limit.rlim_cur), static_cast<std::uint64_t>(limit.rlim_max)};
}

descriptor_limit_t raise_descriptor_limit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        rlimit raised = limit;
        raised.rlim_cur = limit.rlim_max == RLIM_INFINITY ? kernel_maximum() : limit.rlim_max;
        if (raised.rlim_cur > limit.rlim_cur) ::setrlimit(RLIMIT_NOFILE, &raised);
    }
    // Read back, so a refused setrlimit reports the unchanged limits.
    return descriptor_limit();
}

}  // namespace zyl::os
