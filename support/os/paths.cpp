// Locations the system takes from the operating system.
#include "support/text.h"

namespace zyl {

std::filesystem::path executable_directory() {
    return std::filesystem::read_symlink("/proc/self/exe").parent_path();
}

}  // namespace zyl
