/*
 * Copies one environment variable's value, so the result stays valid after later changes to the
 * environment.
 */
#include "support/os/environment.h"

#include <cstdlib>

namespace zyl::os {

std::optional<std::string> environment_variable(const char* name) {
    const char* value = std::getenv(name);
    if (!value) return std::nullopt;
    return std::string(value);
}

}  // namespace zyl::os
