#pragma once
// The real zylserver binary run as a child process, with its console output
// captured in a file.

#include "test_support.h"

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace zyl::test {

class server_process_t {
public:
    // Runs `binary args...` in `cwd`, console to a file in `dir`.
    server_process_t(const std::filesystem::path& binary, const std::vector<std::string>& args,
                     const std::filesystem::path& cwd, const std::filesystem::path& dir);
    ~server_process_t();

    // The exit code once the process ended, or nothing within the time-out.
    std::optional<int> wait(std::chrono::milliseconds timeout);
    void signal(int signo);
    std::string output() const;
    bool wait_output(const std::string& needle, std::chrono::milliseconds timeout) const;
    int pid() const { return child; }

private:
    int child = -1;
    std::filesystem::path out;
    std::optional<int> status;
};

// Runs the binary to its end and returns {exit code, console output}.
std::pair<int, std::string> run_to_end(const std::filesystem::path& binary, const std::vector<std::string>& args,
                                       const std::filesystem::path& cwd,
                                       std::chrono::milliseconds timeout = std::chrono::seconds(30));

// Process ids of the running children of a process.
std::vector<int> child_pids(int pid);
bool pid_alive(int pid);

}  // namespace zyl::test
