#pragma once
// Ctrl+C and termination requests, and the final exit of the process.

namespace zyl::os {

// From now on SIGINT and SIGTERM only raise a flag that the main thread polls.
void install_stop_signals();
bool stop_signal_received();

// Ends the process with the code at once: standard output is flushed, static
// objects are not destroyed, so threads that are still finishing (detached
// connection threads) never meet destroyed objects.
[[noreturn]] void exit_now(int code);

}  // namespace zyl::os
