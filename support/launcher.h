#pragma once
// Starting, watching and stopping the worker processes. Callers keep only the
// pid; the launcher remembers every child it started until that child has been
// reaped, so a pid that now names someone else's process is never touched.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

// Starts the executable with the arguments and the extra environment variables
// and returns its pid, one second after the start. Each argument is split at
// its blanks (spaces and tabs), with no quote or escape processing, so an
// argument and the logged command line always agree. An executable without a slash is looked
// up through this process's PATH; an empty executable makes the first argument
// word the program. Every configured variable stands both before and after
// the inherited environment. With a user, the password is checked through PAM
// ("login") and the child runs as that user. Null strings count as empty.
// Throws std::range_error for text that is not UTF-8, zyl::except::authuser
// when the user is refused, zyl::except::process_start when the program could
// not be started (no process is left behind then).
int create_process(const char* executable, std::vector<std::string> args,
                   std::vector<std::pair<std::string, std::string>> environment, const char* user,
                   const char* password);

// Kills a child started by create_process and reaps it. Does nothing for any
// other pid.
void terminate_process(int pid);

// True while a child started by create_process has not exited. A child found
// exited is reaped. False for any other pid.
bool process_running(int pid);

// Resident set of a running child started by create_process, in bytes; 0 once
// it has exited and for any other pid. Throws std::system_error when the
// figure of a running child cannot be read (out of descriptors, say): that
// says nothing about the child's life.
std::uint64_t process_memory(int pid);

// The system's text for the calling thread's errno; empty when errno is 0.
std::string last_error_message();
