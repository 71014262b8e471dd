/*
 * Exercises the process launcher end to end against real children on Linux, reading what each
 * child actually got from /proc: its argv, its environment block, its descriptors, its process
 * group, its ids and its reaped or zombie state. Each test in the LauncherTest fixture snapshots
 * this process's children in SetUp, starts work through start() so every pid is recorded, and in
 * TearDown terminates those pids and requires the child set to match the snapshot again. Failure
 * tests capture the logger's console lines with console_log_t to check the error line and
 * exception text together. LauncherUserTest adds a throwaway account with a random password, and
 * skips unless run as root with a PAM login service.
 */
#include "support/launcher.h"

#include "support/except.h"
#include "support/logger.h"
#include "support/random.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

// POSIX leaves it to the program to declare environ; it gives the inherited block read by
// current_environment() and passed to posix_spawn below.
extern char** environ;

namespace {

using namespace std::chrono_literals;
using zyl::test::temp_dir_t;
using zyl::test::wait_until;
using env_t = std::vector<std::pair<std::string, std::string>>;
namespace fs = std::filesystem;

// Collects the logger's console lines. Reading detaches it first, so no
// writer can be in the stream then; the lines are read once all calls that
// log have returned.
class console_log_t {
public:
    // The previous level is saved before raising it to trace, so detach() can put it back.
    console_log_t() : old_level(g_logger.get_level()) {
        g_logger.set_console(&stream);
        g_logger.set_level(log_level_t::trace);
    }
    // Destruction detaches too, so the logger never keeps a pointer to a stream that no longer
    // exists.
    ~console_log_t() { detach(); }
    // After the first call the logger no longer writes here, so lines logged later are not
    // captured; read only once the calls under test have returned.
    const std::string& text() {
        detach();
        return lines;
    }
    bool contains(const std::string& needle) { return text().find(needle) != std::string::npos; }

private:
    // Idempotent: only the first call restores the logger and copies the stream, later calls keep
    // the saved lines.
    void detach() {
        if (attached) {
            g_logger.set_console(nullptr);
            g_logger.set_level(old_level);
            lines = stream.str();
            attached = false;
        }
    }
    std::ostringstream stream;
    std::string lines;
    log_level_t old_level;
    bool attached = true;
};

// Binary mode keeps the NUL separators of /proc files intact; a file that cannot be opened yields
// an empty string.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// A NUL-separated list such as /proc/<pid>/cmdline or /proc/<pid>/environ.
std::vector<std::string> nul_list(const std::string& text) {
    // For example "a\0\0b\0" gives {"a", "", "b"}: empty items in the middle are kept, a trailing
    // NUL adds none, and empty text gives an empty list.
    std::vector<std::string> items;
    std::string::size_type start = 0;
    while (start < text.size()) {
        auto end = text.find('\0', start);
        if (end == std::string::npos) end = text.size();
        items.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return items;
}

// Snapshot in environ order, which is the order the child's block is expected to keep.
std::vector<std::string> current_environment() {
    std::vector<std::string> result;
    for (char** e = environ; *e; ++e) result.emplace_back(*e);
    return result;
}

// Children of this process, zombies included, from every thread.
std::set<int> child_pids() {
    // Each thread has its own children file, so children started from worker threads (as in the
    // concurrent test) only show up by walking every task.
    std::set<int> pids;
    for (const auto& task : fs::directory_iterator("/proc/self/task")) {
        std::ifstream in(task.path() / "children");
        int pid;
        while (in >> pid) pids.insert(pid);
    }
    return pids;
}

// True once the process has exited and waits to be reaped (a zombie).
bool exited_unreaped(int pid) {
    // A pid with no /proc entry, such as one already reaped, reads as false.
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(in, line)) return false;
    // The command name in parentheses may itself hold ')' or blanks, so the last ')' is searched;
    // the state letter then sits two characters later, after one blank.
    const auto close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

// The shebang is always written first; the permissions replace the file's defaults rather than
// adding to them.
void write_script(const fs::path& path, const std::string& body, fs::perms perms) {
    std::ofstream(path) << "#!/bin/sh\n" << body;
    fs::permissions(path, perms);
}

// Searching again after the inserted text keeps a replacement that contains the pattern from being
// replaced over and over.
std::string replace_all(std::string text, const std::string& from, const std::string& to) {
    for (auto pos = text.find(from); pos != std::string::npos; pos = text.find(from, pos + to.size()))
        text.replace(pos, from.size(), to);
    return text;
}

class LauncherTest : public ::testing::Test {
protected:
    // Taken before any test body runs, so any child a test leaves behind shows up as a difference
    // in TearDown.
    void SetUp() override { before = child_pids(); }

    void TearDown() override {
        // Killing every recorded pid first lets TearDown tell a leaked child from one the test
        // simply did not stop.
        for (int pid : started) terminate_process(pid);
        EXPECT_EQ(child_pids(), before) << "a child was left behind";
    }

    int start(const std::string& executable, std::vector<std::string> args, env_t env = {}, const char* user = nullptr,
              const char* password = nullptr) {
        // The pid is recorded only when create_process returns; a throwing start records nothing.
        int pid = create_process(executable.c_str(), std::move(args), std::move(env), user, password);
        started.push_back(pid);
        return pid;
    }

    temp_dir_t dir;
    std::set<int> before;
    std::vector<int> started;
};

// ---------------------------------------------------------------------------
// What the child receives

struct spawn_case_t {
    const char* name;
    // The placeholder is also replaced in args and argv by the test loop.
    std::string executable;  // "{dir}" stands for the temp folder
    std::vector<std::string> args;
    // The child should see these as a prefix and again as a suffix around the inherited block.
    env_t env;                      // ZYL_OUT is added in front
    std::vector<std::string> argv;  // the child's /proc/<pid>/cmdline
};

// Records the shell's own argv and untouched environment block, then ends.
const char* const record_script =
    "/bin/cat /proc/$$/cmdline > \"$ZYL_OUT.tmp\" && /bin/mv \"$ZYL_OUT.tmp\" \"$ZYL_OUT.argv\"\n"
    "/bin/cat /proc/$$/environ > \"$ZYL_OUT.tmp\" && /bin/mv \"$ZYL_OUT.tmp\" \"$ZYL_OUT.env\"\n";

// Each case writes its output under a distinct outN prefix, so the case at index 4 is later read
// back as out4.env.
TEST_F(LauncherTest, ChildGetsSplitArgumentsAndConfiguredEnvironmentAroundInheritedOne) {
    // record_script is written twice: once run through /bin/sh and once found by name on PATH,
    // where the kernel runs it through its shebang.
    write_script(dir / "record.sh", record_script, fs::perms::owner_all);
    fs::create_directories(dir / "bin");
    fs::create_directories(dir / "nox");
    write_script(dir / "bin" / "zyl-probe", record_script, fs::perms::owner_all);
    // Found first on PATH but not executable: the search must go on past it.
    write_script(dir / "nox" / "zyl-probe", "exit 3\n", fs::perms::owner_read | fs::perms::owner_write);

    // PATH is changed in this process, so both the launcher's search and current_environment() see
    // nox before bin and the inherited ZYL_LAUNCHER_SHARED value.
    const std::string old_path = ::getenv("PATH") ? ::getenv("PATH") : "";
    ::setenv("PATH", (dir.path().string() + "/nox:" + dir.path().string() + "/bin:" + old_path).c_str(), 1);
    ::setenv("ZYL_LAUNCHER_SHARED", "inherited", 1);
    // The destructor restores PATH and removes ZYL_LAUNCHER_SHARED even when an ASSERT returns
    // from the test early.
    struct restore_t {
        std::string path;
        ~restore_t() {
            ::setenv("PATH", path.c_str(), 1);
            ::unsetenv("ZYL_LAUNCHER_SHARED");
        }
    } restore{old_path};

    // Each argument is split on runs of blanks and tabs with no quote or escape handling; an empty
    // argument adds no word.
    const std::vector<spawn_case_t> cases = {
        {"argument with a blank splits",
         "/bin/sh",
         {"{dir}/record.sh", "a b", "c"},
         {},
         {"/bin/sh", "{dir}/record.sh", "a", "b", "c"}},
        {"runs of blanks and tabs collapse",
         "/bin/sh",
         {"{dir}/record.sh", "  x \t y  ", ""},
         {},
         {"/bin/sh", "{dir}/record.sh", "x", "y"}},
        {"quotes and backslashes stay literal",
         "/bin/sh",
         {"{dir}/record.sh", "\"q r\"", "a\\b"},
         {},
         {"/bin/sh", "{dir}/record.sh", "\"q", "r\"", "a\\b"}},
        {"empty executable runs the first word",
         "",
         {"/bin/sh {dir}/record.sh", "z"},
         {},
         {"/bin/sh", "{dir}/record.sh", "z"}},
        {"configured variables, one named like an inherited one",
         "/bin/sh",
         {"{dir}/record.sh"},
         {{"ZYL_LAUNCHER_SHARED", "configured"}, {"ZYL_EMPTY", ""}, {"ZYL_BLANKS", "p q"}},
         {"/bin/sh", "{dir}/record.sh"}},
        // The kernel starts the script through its #! line with the path found.
        {"executable without slash found through the server's PATH",
         "zyl-probe",
         {"k"},
         {{"PATH", "/nonexistent"}},
         {"/bin/sh", "{dir}/bin/zyl-probe", "k"}},
    };

    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string d = dir.path().string();
        // For example the first case writes to <dir>/out0.argv and <dir>/out0.env.
        const std::string out = d + "/out" + std::to_string(n++);
        std::vector<std::string> args;
        for (const auto& a : c.args) args.push_back(replace_all(a, "{dir}", d));
        // ZYL_OUT is always the first configured variable, since record_script needs it to know
        // where to write.
        env_t env = {{"ZYL_OUT", out}};
        env.insert(env.end(), c.env.begin(), c.env.end());

        // Expected block for {ZYL_OUT=o}: ZYL_OUT=o, then every inherited entry in order, then
        // ZYL_OUT=o again.
        std::vector<std::string> expected_env;
        for (const auto& [k, v] : env) expected_env.push_back(k + "=" + v);
        for (auto& e : current_environment()) expected_env.push_back(e);
        for (const auto& [k, v] : env) expected_env.push_back(k + "=" + v);

        int pid = start(replace_all(c.executable, "{dir}", d), args, env);
        ASSERT_GT(pid, 0);
        // Waiting for exit also means both files are complete, since each appears only after its
        // mv.
        ASSERT_TRUE(wait_until([&] { return !process_running(pid); }, 30s));

        std::vector<std::string> expected_argv;
        for (const auto& a : c.argv) expected_argv.push_back(replace_all(a, "{dir}", d));
        // cmdline starts with /bin/sh in every case, including the PATH case, because the kernel
        // inserts the interpreter in front of the script path.
        EXPECT_EQ(nul_list(read_file(out + ".argv")), expected_argv);
        std::vector<std::string> child_env = nul_list(read_file(out + ".env"));
        EXPECT_EQ(child_env, expected_env);
    }

    // Configured, inherited, configured: first-wins and last-wins readers agree.
    const std::string shared = read_file(dir / "out4.env");
    // For the duplicated name, the configured value must come first and last with the inherited
    // value between, so a reader taking either the first or the last match sees the configured
    // one.
    auto first = shared.find("ZYL_LAUNCHER_SHARED=configured");
    auto middle = shared.find("ZYL_LAUNCHER_SHARED=inherited");
    auto last = shared.rfind("ZYL_LAUNCHER_SHARED=configured");
    EXPECT_LT(first, middle);
    EXPECT_LT(middle, last);
    EXPECT_NE(last, std::string::npos);
}

// With no configured variables the child's block must equal this process's environ exactly, with
// no duplicated copy around it.
TEST_F(LauncherTest, EmptyEnvironmentPassesInheritedBlockUnchanged) {
    std::vector<std::string> inherited = current_environment();
    // The child is still sleeping when start() returns, so its /proc environ can be read.
    int pid = start("/bin/sleep", {"30"});
    EXPECT_EQ(nul_list(read_file("/proc/" + std::to_string(pid) + "/environ")), inherited);
}

TEST_F(LauncherTest, ChildRunsInOwnProcessGroupWithOnlyStandardDescriptors) {
    // A descriptor this process opened without close-on-exec must not leak.
    std::FILE* leaked = std::fopen((dir / "open.txt").c_str(), "w");
    ASSERT_NE(leaked, nullptr);
    // Clearing close-on-exec means only the launcher itself can keep the descriptor out of the
    // child.
    int flags = ::fcntl(::fileno(leaked), F_GETFD);
    ::fcntl(::fileno(leaked), F_SETFD, flags & ~FD_CLOEXEC);

    int pid = start("/bin/sleep", {"30"});
    // Closed only after the start, so the descriptor was open while the child was being created.
    std::fclose(leaked);

    std::set<std::string> fds;
    for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd"))
        fds.insert(fd.path().filename().string());
    // Any subset of 0, 1 and 2 passes; any other number fails.
    for (const auto& fd : fds) EXPECT_TRUE(fd == "0" || fd == "1" || fd == "2") << "descriptor " << fd;

    // A group id equal to the pid means the child leads a new process group.
    EXPECT_EQ(::getpgid(pid), pid);
    // The child also inherits this process's working directory.
    EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(pid) + "/cwd"), fs::current_path());
}

// ---------------------------------------------------------------------------
// Start failures

struct failure_case_t {
    const char* name;
    std::string executable;
    std::vector<std::string> args;
    // The executable is quoted, the arguments follow joined by single blanks; with an empty
    // executable there are neither quotes nor a leading blank.
    std::string message;  // what() of the exception
    // Only the text after the last ". " is compared to last_error_message().
    std::string log;      // the error line's text
};

TEST_F(LauncherTest, StartFailureThrowsWithCommandLineAndLeavesNoProcess) {
    const std::string d = dir.path().string();
    // Readable and writable but not executable, so the start fails with a permission error rather
    // than not-found.
    write_script(dir / "not-executable", "exit 0\n", fs::perms::owner_read | fs::perms::owner_write);

    const std::vector<failure_case_t> cases = {
        {"missing path",
         "/nonexistent/zyl-missing",
         {"a b", "c"},
         "Failed to start the process: '\"/nonexistent/zyl-missing\" a b c'",
         "CreateProcess() ErrorCode: 2. No such file or directory"},
        {"missing name on PATH",
         "zyl-launcher-no-such-program",
         {},
         "Failed to start the process: '\"zyl-launcher-no-such-program\"'",
         "CreateProcess() ErrorCode: 2. No such file or directory"},
        {"empty executable: no quotes, no leading blank",
         "",
         {"/nonexistent/zyl-missing x", "y"},
         "Failed to start the process: '/nonexistent/zyl-missing x y'",
         "CreateProcess() ErrorCode: 2. No such file or directory"},
        {"nothing to run",
         "",
         {},
         "Failed to start the process: ''",
         "CreateProcess() ErrorCode: 2. No such file or directory"},
        {"file without execute permission",
         d + "/not-executable",
         {"--slave", "x.js"},
         "Failed to start the process: '\"" + d + "/not-executable\" --slave x.js'",
         "CreateProcess() ErrorCode: 13. Permission denied"},
        {"a directory",
         d,
         {},
         "Failed to start the process: '\"" + d + "\"'",
         "CreateProcess() ErrorCode: 13. Permission denied"},
    };

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        console_log_t log;
        // The successful start pauses about one second; a failure must return well before that.
        auto t0 = std::chrono::steady_clock::now();
        try {
            start(c.executable, c.args);
            ADD_FAILURE() << "no exception";
        } catch (const zyl::except::process_start& e) {
            // Read right after the throw, so this is the errno the launcher left behind.
            std::string errno_text = last_error_message();
            EXPECT_EQ(std::string(e.what()), c.message);
            // For example "CreateProcess() ErrorCode: 2. No such file or directory" gives "No such
            // file or directory".
            EXPECT_EQ(errno_text, c.log.substr(c.log.rfind(". ") + 2));
        }
        // 900ms sits under the one-second pause checked in
        // RunningChildHasMemoryAndTerminateKillsAndReapsIt.
        EXPECT_LT(std::chrono::steady_clock::now() - t0, 900ms) << "a failed start does not pause";
        EXPECT_TRUE(log.contains("[ERR]")) << log.text();
        EXPECT_TRUE(log.contains(c.log)) << log.text();
        // Checked after every case: a failed start must leave no child, not even a zombie.
        EXPECT_EQ(child_pids(), before);
    }
}

TEST_F(LauncherTest, InvalidUtf8IsRejectedBeforeAnythingStarts) {
    struct utf8_case_t {
        const char* name;
        std::string executable;
        std::vector<std::string> args;
        env_t env;
        std::string user;
        std::string password;
    };
    // One case per input field, so the check on each field is reached on its own.
    const std::vector<utf8_case_t> cases = {
        {"executable", "/bin/sleep\xff", {"30"}, {}, "", ""},
        {"argument", "/bin/sleep", {"30", "a\xc3"}, {}, "", ""},
        {"environment name", "/bin/sleep", {"30"}, {{"K\xed\xa0\x80", "v"}}, "", ""},
        {"environment value", "/bin/sleep", {"30"}, {{"K", "\xc0\xaf"}}, "", ""},
        {"user", "/bin/sleep", {"30"}, {}, "nobody\xff", "x"},
        {"password", "/bin/sleep", {"30"}, {}, "nobody", "pass\xfe"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        console_log_t log;
        // The non-user cases still pass non-null pointers for user and password.
        EXPECT_THROW(start(c.executable, c.args, c.env, c.user.c_str(), c.password.c_str()), std::range_error);
        EXPECT_EQ(child_pids(), before);
        // No ErrorCode line means the launcher stopped before any attempt to create the process.
        EXPECT_FALSE(log.contains("ErrorCode")) << log.text();
    }
}

// ---------------------------------------------------------------------------
// Watching and stopping

TEST_F(LauncherTest, RunningChildHasMemoryAndTerminateKillsAndReapsIt) {
    auto t0 = std::chrono::steady_clock::now();
    int pid = start("/bin/sleep", {"30"});
    // Measured around start(), so this test takes at least one second.
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 1s) << "the start pauses one second";
    EXPECT_TRUE(child_pids().count(pid));

    EXPECT_TRUE(process_running(pid));
    EXPECT_TRUE(process_running(pid)) << "asking twice changes nothing";
    std::uint64_t memory = process_memory(pid);
    EXPECT_GT(memory, 0u);
    // The reported size is a whole number of pages.
    EXPECT_EQ(memory % static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE)), 0u);

    // Terminating must also reap: afterwards the pid is neither running nor a child.
    terminate_process(pid);
    EXPECT_FALSE(process_running(pid));
    EXPECT_EQ(process_memory(pid), 0u);
    EXPECT_FALSE(child_pids().count(pid)) << "killed child was not reaped";
    // Calling again on a pid that was already reaped must have no effect.
    terminate_process(pid);  // a second time: nothing left to do
    EXPECT_FALSE(process_running(pid));
}

TEST_F(LauncherTest, ChildThatExitsByItselfReadsAsGoneAndIsReaped) {
    // One child is first asked about through process_running, the other through process_memory, so
    // each query's own reaping is tested.
    int asked_running = start("/bin/true", {});
    int asked_memory = start("/bin/sh", {"-c", "exit"});
    // Both exit by themselves and wait to be reaped.
    ASSERT_TRUE(wait_until([&] { return exited_unreaped(asked_running) && exited_unreaped(asked_memory); }, 30s));
    // Until one of the queries runs, both remain zombies listed among this process's children.
    EXPECT_TRUE(child_pids().count(asked_running));
    EXPECT_TRUE(child_pids().count(asked_memory));

    EXPECT_FALSE(process_running(asked_running));
    EXPECT_EQ(process_memory(asked_memory), 0u);

    // After one query each, both are reaped; the crossed queries that follow must still report
    // them gone.
    EXPECT_FALSE(child_pids().count(asked_running));
    EXPECT_FALSE(child_pids().count(asked_memory));
    EXPECT_FALSE(process_running(asked_memory));
    EXPECT_EQ(process_memory(asked_running), 0u);
}

// Only pids the launcher started itself may be queried, killed or reaped.
TEST_F(LauncherTest, ProcessesNotStartedHereAreNeverTouched) {
    pid_t other = 0;
    char sleep_path[] = "/bin/sleep";
    char seconds[] = "30";
    char* argv[] = {sleep_path, seconds, nullptr};
    // Started directly, not through the launcher, so it is not in the fixture's started list.
    ASSERT_EQ(::posix_spawn(&other, "/bin/sleep", nullptr, nullptr, argv, environ), 0);

    // Includes this process, pid 1, 0 and -1; passed to kill(), 0 and -1 would reach this
    // process's group or every process it may signal.
    for (int pid : {static_cast<int>(other), static_cast<int>(::getpid()), 1, 0, -1}) {
        SCOPED_TRACE(pid);
        EXPECT_FALSE(process_running(pid));
        EXPECT_EQ(process_memory(pid), 0u);
    }
    // Terminating a foreign pid, 0 or -1 must have no effect.
    terminate_process(other);
    terminate_process(0);
    terminate_process(-1);

    int status = 0;
    // 0 from a WNOHANG wait means the process is still running and still waits for this process to
    // reap it.
    EXPECT_EQ(::waitpid(other, &status, WNOHANG), 0) << "someone else's process was killed or reaped";
    ::kill(other, SIGKILL);
    ::waitpid(other, &status, 0);
}

// Good and bad starts run side by side; failures on some threads must not disturb starts on
// others.
TEST_F(LauncherTest, ConcurrentStartsFromSeveralThreads) {
    constexpr int good = 4;
    constexpr int bad = 3;
    std::vector<int> pids(good, 0);
    std::vector<int> failures(bad, 0);
    std::vector<std::thread> threads;
    // Each thread writes only its own slot, so the vectors need no lock; the joins make the writes
    // visible.
    for (int i = 0; i < good; ++i)
        threads.emplace_back([&, i] { pids[i] = create_process("/bin/sleep", {"30"}, {}, nullptr, nullptr); });
    for (int i = 0; i < bad; ++i)
        threads.emplace_back([&, i] {
            try {
                create_process("/nonexistent/zyl-missing", {}, {}, nullptr, nullptr);
            } catch (const zyl::except::process_start&) {
                failures[i] = 1;
            }
        });
    for (auto& t : threads) t.join();
    // Appended only after the joins, so TearDown stops every good child even if a check below
    // fails.
    started.insert(started.end(), pids.begin(), pids.end());

    // Four distinct pids, so no start handed back another's pid.
    EXPECT_EQ(std::set<int>(pids.begin(), pids.end()).size(), static_cast<std::size_t>(good));
    for (int pid : pids) {
        EXPECT_GT(pid, 0);
        EXPECT_TRUE(process_running(pid));
    }
    for (int f : failures) EXPECT_EQ(f, 1);

    std::vector<std::thread> stoppers;
    // Stops run in parallel too; each thread handles a different pid.
    for (int pid : pids) stoppers.emplace_back([pid] { terminate_process(pid); });
    for (auto& t : stoppers) t.join();
    for (int pid : pids) EXPECT_FALSE(process_running(pid));
}

// errno 0 gives an empty string, otherwise the system's message for the code.
TEST(LastErrorMessage, TextOfErrnoOrEmpty) {
    // Set just before each call, so each expectation tests that one value.
    errno = 0;
    EXPECT_EQ(last_error_message(), "");
    errno = ENOENT;
    EXPECT_EQ(last_error_message(), "No such file or directory");
    errno = EACCES;
    EXPECT_EQ(last_error_message(), "Permission denied");
}

// ---------------------------------------------------------------------------
// Workers under another account (root only)

std::string random_hex(int bytes) {
    // Filled by zyl::random_bytes, so each account name and password differs between runs.
    std::vector<unsigned char> raw(static_cast<std::size_t>(bytes));
    zyl::random_bytes(raw.data(), raw.size());
    std::string text;
    static const char hex[] = "0123456789abcdef";
    for (unsigned char b : raw) {
        // High half then low half, two characters per byte: byte 0xa5 becomes "a5", and 6 bytes
        // give 12 characters.
        text += hex[b >> 4];
        text += hex[b & 15];
    }
    return text;
}

// The account tools lock /etc/passwd; tests running side by side may meet there.
bool run_retrying(const std::string& command) {
    // Up to 20 tries 200ms apart, about four seconds, before giving up.
    for (int attempt = 0; attempt < 20; ++attempt) {
        // std::system returns 0 only when the shell ran and the command exited with status 0.
        if (std::system(command.c_str()) == 0) return true;
        std::this_thread::sleep_for(200ms);
    }
    return false;
}

// Uid and Gid lines hold four numbers: real, effective, saved and filesystem ids; a missing field
// gives an empty list.
std::vector<std::string> status_numbers(int pid, const std::string& field) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        // rfind from position 0 tests for a prefix; the colon keeps "Gid" from matching other
        // fields that start with it.
        if (line.rfind(field + ":", 0) != 0) continue;
        // Skips the field name and colon; the rest is split on whitespace.
        std::istringstream words(line.substr(field.size() + 1));
        std::vector<std::string> numbers;
        std::string w;
        while (words >> w) numbers.push_back(w);
        return numbers;
    }
    return {};
}

class LauncherUserTest : public LauncherTest {
protected:
    // The base SetUp runs first, so the child snapshot exists even when the test is skipped.
    void SetUp() override {
        LauncherTest::SetUp();
        // Skipping returns from SetUp with created still false, so TearDown deletes no account.
        if (::geteuid() != 0) GTEST_SKIP() << "switching users needs root";
        if (!fs::exists("/etc/pam.d/login")) GTEST_SKIP() << "no PAM login service";
#if defined(__SANITIZE_ADDRESS__)
        // AddressSanitizer resolves its crypt_r hook at start-up; when libcrypt
        // arrives later with pam_unix, the hook calls a null pointer.
        void* crypt = ::dlopen("libcrypt.so.1", RTLD_LAZY | RTLD_NOLOAD);
        // RTLD_NOLOAD only checks whether the library is already loaded; it never loads it.
        if (!crypt) GTEST_SKIP() << "libcrypt is not linked into this sanitizer build";
        ::dlclose(crypt);
#endif
        // "zylt" plus 12 hex characters; the random part keeps tests running side by side from
        // sharing an account.
        name = "zylt" + random_hex(6);
        password = "Pw-" + random_hex(8);
        // -G users adds the supplementary group that RightPasswordRunsChildAsThatUser expects
        // among the child's groups.
        ASSERT_TRUE(run_retrying("useradd -m -G users " + name + " >/dev/null 2>&1"));
        // Set as soon as the account exists, so TearDown removes it even if setting the password
        // fails.
        created = true;
        for (int attempt = 0; attempt < 20; ++attempt) {
            // chpasswd reads "name:password" lines on its standard input; the account lock may
            // make it fail, hence the retries.
            std::FILE* pipe = ::popen("chpasswd 2>/dev/null", "w");
            ASSERT_NE(pipe, nullptr);
            std::fprintf(pipe, "%s:%s\n", name.c_str(), password.c_str());
            // pclose gives chpasswd's exit status; 0 means the password is set.
            if (::pclose(pipe) == 0) return;
            std::this_thread::sleep_for(200ms);
        }
        // Reached only when all 20 attempts failed.
        FAIL() << "chpasswd failed";
    }

    void TearDown() override {
        // Children are stopped before userdel -r -f removes the account and its home.
        LauncherTest::TearDown();
        if (created) {
            EXPECT_TRUE(run_retrying("userdel -r -f " + name + " >/dev/null 2>&1"));
        }
    }

    std::string name;
    std::string password;
    bool created = false;
};

TEST_F(LauncherUserTest, RefusedLogonThrowsAuthuserAndStartsNothing) {
    struct refusal_t {
        const char* name;
        std::string user;
        std::string password;
        std::string before;  // account change made first
    };
    // Case order matters: the expired account comes last, as its chage change would also refuse
    // every later case.
    const std::vector<refusal_t> cases = {
        {"wrong password", name, password + "x", ""},
        {"empty password", name, "", ""},
        {"unknown user", name + "q", password, ""},
        // The password is right; the account check must still refuse.
        {"expired account", name, password, "chage -E 0 " + name},
    };
    // Needs an [ERR] line with a numeric code followed by a non-blank character, so the error text
    // cannot be empty.
    const std::regex error_line(R"(\[ERR\] .*ErrorCode: \d+\. \S)");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The account change is made before the log capture starts, so its output is not checked.
        if (!c.before.empty()) {
            ASSERT_TRUE(run_retrying(c.before + " >/dev/null 2>&1"));
        }
        console_log_t log;
        try {
            start("/bin/sleep", {"30"}, {}, c.user.c_str(), c.password.c_str());
            ADD_FAILURE() << "no exception";
        } catch (const zyl::except::authuser& e) {
            EXPECT_EQ(std::string(e.what()), "Failed to authenticate for user '" + c.user + "'");
        }
        EXPECT_TRUE(std::regex_search(log.text(), error_line)) << log.text();
        // No CreateProcess text means the refusal came before any attempt to start a process.
        EXPECT_FALSE(log.contains("CreateProcess")) << log.text();
        // Searched in the captured lines for every case, including those that pass a different
        // password.
        EXPECT_FALSE(log.contains(password)) << "password logged";
        EXPECT_EQ(child_pids(), before);
    }
}

// Reads the account's ids from the passwd and group databases to compare with the child's /proc
// status.
TEST_F(LauncherUserTest, RightPasswordRunsChildAsThatUser) {
    passwd* pw = ::getpwnam(name.c_str());
    ASSERT_NE(pw, nullptr);
    const std::string uid = std::to_string(pw->pw_uid);
    const std::string gid = std::to_string(pw->pw_gid);
    group* users = ::getgrnam("users");
    ASSERT_NE(users, nullptr);

    console_log_t log;
    int pid = start("/bin/sleep", {"30"}, {}, name.c_str(), password.c_str());
    EXPECT_TRUE(process_running(pid));
    // All four uids must be switched; a child keeping root as its saved or filesystem id fails
    // here.
    EXPECT_EQ(status_numbers(pid, "Uid"), std::vector<std::string>(4, uid));
    EXPECT_EQ(status_numbers(pid, "Gid"), std::vector<std::string>(4, gid));
    // Only the primary group and users: no root group may remain from this process.
    auto groups = status_numbers(pid, "Groups");
    EXPECT_EQ(std::set<std::string>(groups.begin(), groups.end()),
              (std::set<std::string>{gid, std::to_string(users->gr_gid)}));
    EXPECT_GT(process_memory(pid), 0u);
    EXPECT_FALSE(log.contains(password)) << "password logged";

    terminate_process(pid);
    EXPECT_FALSE(process_running(pid));
    EXPECT_FALSE(child_pids().count(pid));
}

TEST_F(LauncherUserTest, ExecFailureAsUserLeavesNothingRunning) {
    // Runnable by root only: the exec must already happen as the user.
    write_script(dir / "root-only.sh", "exec /bin/sleep 30\n", fs::perms::owner_all);
    // 0711 on the folder lets the account reach the file by path but not run it, since the script
    // is owner-only and owned by root.
    fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);

    struct exec_case_t {
        const char* name;
        std::string executable;
        std::string log;
    };
    // The log label differs from the plain start, so these lines show that the failure came from
    // the start under another account.
    const std::vector<exec_case_t> cases = {
        {"missing", "/nonexistent/zyl-missing", "CreateProcessAsUserW() ErrorCode: 2. No such file or directory"},
        {"not the user's to run", (dir / "root-only.sh").string(),
         "CreateProcessAsUserW() ErrorCode: 13. Permission denied"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        console_log_t log;
        try {
            start(c.executable, {}, {}, name.c_str(), password.c_str());
            ADD_FAILURE() << "no exception";
        } catch (const zyl::except::process_start& e) {
            EXPECT_EQ(std::string(e.what()), "Failed to start the process: '\"" + c.executable + "\"'");
        }
        // The exception names only the quoted executable, as no arguments are passed here.
        EXPECT_TRUE(log.contains(c.log)) << log.text();
        EXPECT_EQ(child_pids(), before);
    }
}

}  // namespace
