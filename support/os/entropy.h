#pragma once
#include <cstddef>

namespace zyl::os {
// Fills the buffer from the kernel's entropy source; throws std::system_error
// when the source fails.
void fill_entropy(void* buffer, size_t size);
}  // namespace zyl::os
