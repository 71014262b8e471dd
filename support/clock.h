#pragma once
// Time limits are counted in whole seconds of the steady clock from the
// start of a wait, so a change of the wall clock never ends or stretches one.

#include <chrono>

namespace zyl {

inline long long whole_seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace zyl
