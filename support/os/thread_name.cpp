/*
 * Names the calling thread, cut to 15 bytes plus terminator.
 */
#include "support/os/thread_name.h"

#include <pthread.h>

namespace zyl::os {

void name_this_thread(const std::string& name) { ::pthread_setname_np(::pthread_self(), name.substr(0, 15).c_str()); }

}  // namespace zyl::os
