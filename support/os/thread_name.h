#pragma once
// Names the calling thread as tools that list threads show it (at most 15
// bytes are kept).

#include <string>

namespace zyl::os {

void name_this_thread(const std::string& name);

}  // namespace zyl::os
