/*
 * Starts a program as a child process with its stdout and stderr sent to a fresh file. A test can
 * then wait for its exit, signal it, read what it printed, or poll until some text appears. The
 * exit status is cached after the first successful reap, and the destructor checks that cache to
 * decide whether the child still needs killing. Two free helpers read /proc to list a process's
 * live children and to tell whether a pid still names a non-zombie process.
 */
#include "server_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

namespace zyl::test {

// The file name joins this process's pid with a random number, so test processes sharing dir do
// not overwrite each other's output.
server_process_t::server_process_t(const std::filesystem::path& binary, const std::vector<std::string>& args,
                                   const std::filesystem::path& cwd, const std::filesystem::path& dir)
    : out(dir / ("console-" + std::to_string(::getpid()) + "-" + std::to_string(std::rand()) + ".txt")) {
    // argv is built before fork, so the child only calls dup2, chdir and execv. Its pointers point
    // into words, which lives until exec.
    std::vector<std::string> words{binary.string()};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    // O_CLOEXEC closes this descriptor at exec in the child. The copies dup2 makes on 1 and 2 do
    // not carry that flag, so they stay open for the program.
    int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    child = ::fork();
    if (child == 0) {
        ::dup2(fd, 1);
        ::dup2(fd, 2);
        // Exit codes 126 and 127 separate a failed chdir from a failed exec; wait reports them
        // like any other exit code.
        if (::chdir(cwd.c_str()) != 0) _exit(126);
        ::execv(argv[0], argv.data());
        _exit(127);
    }
    ::close(fd);
}

// Kills and reaps a child whose exit wait never saw, so no running server or zombie outlives the
// object.
server_process_t::~server_process_t() {
    if (!status && child > 0) {
        ::kill(child, SIGKILL);
        int st;
        ::waitpid(child, &st, 0);
    }
}

// Polls with WNOHANG every 20 ms instead of blocking, so a hung child costs only the time-out.
// Once cached, the status returns at once.
std::optional<int> server_process_t::wait(std::chrono::milliseconds timeout) {
    if (status) return status;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
        int st;
        if (::waitpid(child, &st, WNOHANG) == child) {
            // A death by signal maps to 128 plus the signal number, so SIGKILL reads as 137.
            status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
            return status;
        }
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

void server_process_t::signal(int signo) { ::kill(child, signo); }

// Reopens and reads the whole file on each call, so it sees everything written so far, even while
// the child runs.
std::string server_process_t::output() const {
    std::ifstream in(out);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

bool server_process_t::wait_output(const std::string& needle, std::chrono::milliseconds timeout) const {
    return wait_until([&] { return output().find(needle) != std::string::npos; }, timeout);
}

// p is declared after dir, so p is destroyed first and the child is killed and reaped before dir
// goes. A time-out returns -1 together with whatever was printed.
std::pair<int, std::string> run_to_end(const std::filesystem::path& binary, const std::vector<std::string>& args,
                                       const std::filesystem::path& cwd, std::chrono::milliseconds timeout) {
    temp_dir_t dir;
    server_process_t p(binary, args, cwd, dir.path());
    auto code = p.wait(timeout);
    return {code ? *code : -1, p.output()};
}

// The command name in a stat line sits in parentheses and may itself hold spaces or ')'. Parsing
// therefore starts two characters after the last ')', where the state letter comes first and the
// parent pid second.
std::vector<int> child_pids(int pid) {
    std::vector<int> pids;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        if (!std::getline(stat, line)) continue;
        auto close = line.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(line.substr(close + 2));
        char state;
        int ppid;
        rest >> state >> ppid;
        if (ppid == pid && state != 'Z') pids.push_back(std::stoi(name));
    }
    return pids;
}

bool pid_alive(int pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return false;
    auto close = line.rfind(')');
    // An unreadable stat file counts as not alive, and so does state 'Z'.
    return close != std::string::npos && line[close + 2] != 'Z';
}

}  // namespace zyl::test
