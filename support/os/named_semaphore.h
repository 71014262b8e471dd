#pragma once
#include <string>

namespace zyl::os {

// Lets every account on the machine open the named semaphore (a Boost.Interprocess
// named mutex) of this name. The semaphore is created with the creator's umask
// applied, which would shut other accounts out. Failures are ignored: only the
// owner may change the mode, and the object may not exist.
void share_named_semaphore(const std::string& name);

}  // namespace zyl::os
