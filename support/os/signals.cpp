/*
 * Turns SIGINT and SIGTERM into an atomic flag that normal code polls, and ends the process
 * without running static destructors.
 */
#include "support/os/signals.h"

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>

namespace zyl::os {

namespace {

std::atomic<bool> stop_flag{false};
// A signal handler may only touch a lock-free atomic to stay async-signal-safe.
static_assert(std::atomic<bool>::is_always_lock_free);

extern "C" void on_stop_signal(int) { stop_flag.store(true); }

}  // namespace

void install_stop_signals() {
    struct sigaction action {};
    action.sa_handler = on_stop_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

bool stop_signal_received() { return stop_flag.load(); }

void exit_now(int code) {
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
    std::_Exit(code);
}

}  // namespace zyl::os
