#pragma once
#include <optional>
#include <string>

namespace zyl::os {

// The value of one variable of this process's environment; nothing when it
// is not set.
std::optional<std::string> environment_variable(const char* name);

}  // namespace zyl::os
