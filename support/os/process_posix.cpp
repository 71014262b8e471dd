#include "support/os/process.h"

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <system_error>
#include <unordered_map>

extern char** environ;

namespace zyl::os {

namespace {

// Through syscall(): the C library's own declarations of these lack C linkage
// for C++ callers in some versions.
int open_pidfd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0U)); }

int signal_pidfd(int pidfd, int sig) {
    return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0U));
}

// pid -> pidfd of every child that has not been reaped yet. While a pid is in
// here its process (or zombie) still holds it, so it cannot have been reused.
struct child_table_t {
    std::mutex mutex;
    std::unordered_map<int, int> children;
};

child_table_t& table() {
    // Never destroyed: observer threads may still ask while the process exits.
    static child_table_t* instance = new child_table_t;
    return *instance;
}

// Reaps the child if it has exited. True when it has (or cannot be waited
// for any more, e.g. someone else reaped it).
bool reap_if_exited(int pidfd) {
    siginfo_t info{};
    int rc;
    do {
        rc = ::waitid(P_PIDFD, static_cast<id_t>(pidfd), &info, WEXITED | WNOHANG);
    } while (rc < 0 && errno == EINTR);
    return rc < 0 || info.si_pid != 0;
}

void reap(int pidfd) {
    siginfo_t info{};
    while (::waitid(P_PIDFD, static_cast<id_t>(pidfd), &info, WEXITED) < 0 && errno == EINTR) {
    }
}

// The places execvp would try, in its order; built before the fork because
// the child may not allocate.
std::vector<std::string> exec_candidates(const std::string& name) {
    if (name.find('/') != std::string::npos) return {name};
    const char* path = ::getenv("PATH");
    std::string list = path ? path : "/bin:/usr/bin";
    std::vector<std::string> result;
    std::string::size_type start = 0;
    while (true) {
        auto end = list.find(':', start);
        std::string dir = list.substr(start, end == std::string::npos ? std::string::npos : end - start);
        // An empty entry means the current directory.
        result.push_back(dir.empty() ? name : dir + "/" + name);
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return result;
}

std::vector<char*> pointers(const std::vector<std::string>& strings) {
    std::vector<char*> result;
    result.reserve(strings.size() + 1);
    for (const auto& s : strings) result.push_back(const_cast<char*>(s.c_str()));
    result.push_back(nullptr);
    return result;
}

struct child_plan_t {
    char* const* argv;
    char* const* envp;
    const std::vector<char*>* candidates;
    const credentials_t* credentials;
    int report_fd;
};

[[noreturn]] void child_failed(int report_fd, int code) {
    ssize_t ignored = ::write(report_fd, &code, sizeof code);
    (void)ignored;
    ::_exit(127);
}

// Runs in the forked child: async-signal-safe calls only.
[[noreturn]] void run_child(const child_plan_t& plan) {
    auto fail = [&](int code) { child_failed(plan.report_fd, code); };

    // Ctrl+C on the terminal must reach only the server, which stops its
    // workers in order.
    if (::setpgid(0, 0) != 0) fail(errno);

    // Keep only 0-2 and the report pipe (close-on-exec, gone at the exec).
    if (plan.report_fd > 3 && ::close_range(3, static_cast<unsigned>(plan.report_fd - 1), 0) != 0)
        fail(errno);
    if (::close_range(static_cast<unsigned>(plan.report_fd + 1), ~0U, 0) != 0) fail(errno);

    if (plan.credentials) {
        const credentials_t& c = *plan.credentials;
        if (::setgroups(c.groups.size(), c.groups.data()) != 0) fail(errno);
        if (::setgid(c.gid) != 0) fail(errno);
        if (::setuid(c.uid) != 0) fail(errno);
    }

    // Start clean: no handler of the server and no blocked signal carries
    // over. Signals were blocked across the fork, so none of the server's
    // handlers can run in here.
    struct sigaction standard {};
    standard.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig) {
        if (sig == SIGKILL || sig == SIGSTOP) continue;
        ::sigaction(sig, &standard, nullptr);  // the C library's own signals refuse; that is fine
    }
    sigset_t none;
    ::sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);

    // The path search of execvp: skip places where the file is not, remember
    // a refusal, stop at any other error.
    bool refused = false;
    int error = ENOENT;
    for (char* candidate : *plan.candidates) {
        if (!candidate) break;
        ::execve(candidate, plan.argv, plan.envp);
        error = errno;
        if (error == EACCES) {
            refused = true;
            continue;
        }
        if (error == ENOENT || error == ENOTDIR || error == ESTALE || error == ENODEV || error == ETIMEDOUT)
            continue;
        fail(error);
    }
    child_failed(plan.report_fd, refused ? EACCES : error);
}

}  // namespace

std::vector<std::string> inherited_environment() {
    std::vector<std::string> result;
    for (char** entry = environ; entry && *entry; ++entry) result.emplace_back(*entry);
    return result;
}

int spawn_child(const std::vector<std::string>& argv, const std::vector<std::string>& envp,
                const credentials_t* credentials, int& error) {
    error = 0;
    if (argv.empty()) {
        error = ENOENT;
        return -1;
    }
    std::vector<char*> argv_ptrs = pointers(argv);
    std::vector<char*> envp_ptrs = pointers(envp);
    std::vector<std::string> candidates = exec_candidates(argv[0]);
    std::vector<char*> candidate_ptrs = pointers(candidates);

    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) {
        error = errno;
        return -1;
    }
    child_plan_t plan{argv_ptrs.data(), envp_ptrs.data(), &candidate_ptrs, credentials, report[1]};

    sigset_t all, old;
    ::sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &old);
    pid_t pid = ::fork();
    if (pid == 0) run_child(plan);
    int fork_error = errno;
    int pidfd = pid > 0 ? open_pidfd(pid) : -1;
    int pidfd_error = errno;
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
    ::close(report[1]);

    if (pid < 0) {
        ::close(report[0]);
        error = fork_error;
        return -1;
    }

    // Nothing arrives when the exec succeeded: the pipe just closes.
    int child_error = 0;
    std::size_t got = 0;
    auto* bytes = reinterpret_cast<char*>(&child_error);
    while (got < sizeof child_error) {
        ssize_t n = ::read(report[0], bytes + got, sizeof child_error - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    ::close(report[0]);
    if (got > 0 && got < sizeof child_error) child_error = EIO;

    if (pidfd < 0) {
        // Not yet reaped, so the pid is still this child's own.
        ::kill(pid, SIGKILL);
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        error = child_error ? child_error : pidfd_error;
        return -1;
    }
    if (child_error) {
        reap(pidfd);
        ::close(pidfd);
        error = child_error;
        return -1;
    }

    auto& t = table();
    std::lock_guard lock(t.mutex);
    auto [it, added] = t.children.emplace(pid, pidfd);
    if (!added) {
        // The earlier child of this pid was reaped behind our back.
        ::close(it->second);
        it->second = pidfd;
    }
    return pid;
}

bool child_running(int pid) {
    auto& t = table();
    std::lock_guard lock(t.mutex);
    auto it = t.children.find(pid);
    if (it == t.children.end()) return false;
    if (!reap_if_exited(it->second)) return true;
    ::close(it->second);
    t.children.erase(it);
    return false;
}

void kill_child(int pid) {
    int pidfd;
    {
        auto& t = table();
        std::lock_guard lock(t.mutex);
        auto it = t.children.find(pid);
        if (it == t.children.end()) return;
        pidfd = it->second;
        t.children.erase(it);
    }
    // Fails harmlessly when the child has already exited; the pidfd never
    // reaches a reused pid.
    signal_pidfd(pidfd, SIGKILL);
    reap(pidfd);
    ::close(pidfd);
}

std::uint64_t child_resident_bytes(int pid) {
    auto& t = table();
    // Held while /proc is read, so the pid cannot be reaped and reused meanwhile.
    std::lock_guard lock(t.mutex);
    auto it = t.children.find(pid);
    if (it == t.children.end()) return 0;
    if (reap_if_exited(it->second)) {
        ::close(it->second);
        t.children.erase(it);
        return 0;
    }
    const std::string path = "/proc/" + std::to_string(pid) + "/statm";
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        // Gone between the look at its pidfd and here; anything else (out of
        // descriptors, say) says nothing about the child.
        if (errno == ENOENT || errno == ESRCH) return 0;
        throw std::system_error(errno, std::system_category(), "Can't read " + path);
    }
    char text[128];
    ssize_t n;
    do {
        n = ::read(fd, text, sizeof text - 1);
    } while (n < 0 && errno == EINTR);
    const int read_error = errno;
    ::close(fd);
    if (n < 0) {
        if (read_error == ESRCH) return 0;
        throw std::system_error(read_error, std::system_category(), "Can't read " + path);
    }
    text[n] = '\0';
    unsigned long long size = 0, resident = 0;
    if (std::sscanf(text, "%llu %llu", &size, &resident) != 2) return 0;
    long page = ::sysconf(_SC_PAGESIZE);
    return resident * static_cast<std::uint64_t>(page > 0 ? page : 4096);
}

}  // namespace zyl::os
