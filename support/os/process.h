#pragma once
// Child processes of the launcher. Each child started here is kept in a table
// of pidfds until it has been reaped, so its pid is never confused with a
// reused one and nothing is ever signalled after the reap.

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace zyl::os {

// The identity a child takes on before it runs its program.
struct credentials_t {
    uid_t uid = 0;
    gid_t gid = 0;
    std::vector<gid_t> groups;
};

// This process's environment, one "K=V" string per entry, in order.
std::vector<std::string> inherited_environment();

// Runs argv[0] with argv and envp ("K=V" strings) in a new process group, in
// the current directory, with descriptors 0-2 only and every signal at its
// default. argv[0] without a slash is looked up through this process's PATH.
// With credentials the child switches to them before the exec. Returns the
// pid; or -1 with the errno of the failure in error, and then no process is
// left (a child that failed before or at exec has been reaped).
int spawn_child(const std::vector<std::string>& argv, const std::vector<std::string>& envp,
                const credentials_t* credentials, int& error);

// False once the child has exited (it is reaped then) or when the pid is not
// a child of spawn_child.
bool child_running(int pid);

// SIGKILL and reap; nothing for a pid that is not a child of spawn_child.
void kill_child(int pid);

// Resident set in bytes of a running child; 0 otherwise. Throws
// std::system_error when the figure of a running child cannot be read.
std::uint64_t child_resident_bytes(int pid);

}  // namespace zyl::os
