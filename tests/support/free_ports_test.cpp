/*
 * Tests the machine-wide free port search. next_port walks a list of port ranges, and
 * get_free_port takes a named mutex, reads the last handed-out port from named shared memory,
 * stores each candidate it tries and returns the first port no socket listens on. The fixture
 * gives every test its own random mutex and memory names and removes them afterwards. Searches
 * that may block run in forked children that report over a pipe, and test ports come from
 * free_range so runs rarely meet other listeners.
 */
#include "support/free_ports.h"

#include "support/logger.h"
#include "support/os/socket_posix.h"
#include "support/random.h"

#include <gtest/gtest.h>

#include <boost/interprocess/mapped_region.hpp>
#include <boost/interprocess/shared_memory_object.hpp>
#include <boost/interprocess/sync/named_mutex.hpp>

#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

namespace bip = boost::interprocess;
using namespace std::chrono_literals;

namespace {

// next_port gives the port after last: the next one inside a range, the start of the next higher
// range past a range's end, and the start of the list's first range past the highest range. A last
// below every range gives the lowest start, and 0 gives the first range's start.
TEST(FreePortsNextPort, Table) {
    const std::vector<port_range_t> one{{20020, 20700}};
    const std::vector<port_range_t> two{{30000, 30010}, {20000, 20010}};
    const std::vector<port_range_t> top{{20000, 20010}, {65000, 65535}};
    // First and last are reversed: the table expects its first port back each time, even after
    // itself.
    const std::vector<port_range_t> backwards{{40010, 40000}};
    // With no ranges, the table expects a default range starting at 20001: 0 and 7 give 20001,
    // 20001 gives 20002, and 20500 wraps back to 20001.
    const std::vector<port_range_t> none;
    struct {
        const char* label;
        const std::vector<port_range_t>& ranges;
        std::uint16_t last;
        std::uint16_t next;
    } cases[] = {
        {"nothing handed out yet", one, 0, 20020},
        {"inside the range", one, 20020, 20021},
        {"end of the range wraps", one, 20700, 20020},
        {"below every range", one, 100, 20020},
        {"second range's end goes to the next higher range", two, 20010, 30000},
        {"last range by port wraps to the first of the list", two, 30010, 30000},
        {"inside the second range", two, 20005, 20006},
        {"between the ranges", two, 25000, 30000},
        {"below both ranges takes the lowest start", two, 10, 20000},
        {"nothing handed out picks the first of the list", two, 0, 30000},
        {"another server's port above every range", std::vector<port_range_t>{{20000, 20010}}, 25000, 20000},
        {"65535 has no successor", top, 65535, 20000},
        {"up to 65535", top, 65534, 65535},
        {"empty list: start", none, 0, 20001},
        {"empty list: inside", none, 20001, 20002},
        {"empty list: wraps", none, 20500, 20001},
        {"empty list: below", none, 7, 20001},
        {"backwards range yields its first port", backwards, 0, 40010},
        {"backwards range wraps to itself", backwards, 40010, 40010},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(next_port(c.ranges, c.last), c.next);
    }
}

// The default names are fixed so that separate processes meet on one mutex and one memory object;
// default_free_port_names must hand out the same pair.
TEST(FreePortsNames, FixedMachineWideNames) {
    EXPECT_EQ(g_free_port_mutex_name, "d7cf416a-4669-11ec-ba2f-1fc3e7fe38c9");
    EXPECT_EQ(g_free_port_memory_name, "6b9756c0-4675-11ec-9a0d-0b8c105c3392");
    EXPECT_EQ(zyl::default_free_port_names().mutex_name, g_free_port_mutex_name);
    EXPECT_EQ(zyl::default_free_port_names().memory_name, g_free_port_memory_name);
}

// The logger's lines while the object lives. Read only while no other thread
// logs: the logger writes to the stream under its own lock, nothing else does.
class log_lines_t {
public:
    // Points the logger's console at this stream and sets the level; the destructor detaches the
    // stream and restores the previous level.
    explicit log_lines_t(log_level_t level = log_level_t::trace) : old_level(g_logger.get_level()) {
        g_logger.set_console(&stream);
        g_logger.set_level(level);
    }
    ~log_lines_t() {
        g_logger.set_console(nullptr);
        g_logger.set_level(old_level);
    }
    std::string text() const { return stream.str(); }
    bool contains(const std::string& needle) const { return text().find(needle) != std::string::npos; }

private:
    std::ostringstream stream;
    log_level_t old_level;
};

std::string random_hex(std::size_t bytes) {
    std::vector<unsigned char> data(bytes);
    zyl::random_bytes(data.data(), data.size());
    // Two lower-case digits per byte, high half first, so 8 bytes make a 16-character suffix.
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (unsigned char b : data) {
        text += digits[b >> 4];
        text += digits[b & 15];
    }
    return text;
}

// A listening socket on 127.0.0.1, as another program would hold a port.
std::unique_ptr<zyl::net::socket_t> listen_on(int port) {
    // Errors from bind or listen are not caught here; port_is_free takes any std::exception to
    // mean the port is taken.
    std::unique_ptr<zyl::net::socket_t> socket(zyl::net::make_socket("127.0.0.1", port));
    socket->bind();
    socket->listen(1);
    return socket;
}

bool port_is_free(int port) {
    try {
        // The socket is closed at once, so the answer holds only for that instant.
        listen_on(port)->close();
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

// Result of a search run in a child process, so that a search that blocks
// for ever can be killed.
struct child_search_t {
    pid_t pid = -1;
    int fd = -1;
};

class FreePorts : public ::testing::Test {
protected:
    // Removes this test's named mutex and memory so they do not outlive the test.
    void TearDown() override {
        bip::named_mutex::remove(names.mutex_name.c_str());
        bip::shared_memory_object::remove(names.memory_name.c_str());
    }

    // count consecutive ports that are free right now, above the kernel's
    // range for automatic ports, at a random place so that parallel runs
    // rarely meet.
    static int free_range(int count) {
        for (int attempt = 0; attempt < 100; ++attempt) {
            std::uint16_t r;
            zyl::random_bytes(&r, sizeof r);
            // base + count stays below 65000: with count 100, the base lies between 61000 and
            // 64899, and the top port is at most 64998.
            const int base = 61000 + r % (65000 - 61000 - count);
            bool all = true;
            for (int p = base; p < base + count && all; ++p) all = port_is_free(p);
            if (all) return base;
        }
        // After 100 random places that each met a busy port, the test fails with this error
        // instead of looping.
        throw std::runtime_error("no free port range");
    }

    // Reads the memory's first two bytes as the last handed-out port; nullopt when the object
    // cannot be opened, as before any search.
    std::optional<std::uint16_t> stored() const {
        try {
            bip::shared_memory_object memory(bip::open_only, names.memory_name.c_str(), bip::read_only);
            bip::mapped_region region(memory, bip::read_only, 0, 2);
            std::uint16_t last;
            std::memcpy(&last, region.get_address(), sizeof last);
            return last;
        } catch (const bip::interprocess_exception&) {
            return std::nullopt;
        }
    }

    bool mutex_is_free() const {
        // open_or_create makes the mutex if it is missing, and TearDown removes it; a failed
        // try_lock means someone still holds it.
        bip::named_mutex mutex(bip::open_or_create, names.mutex_name.c_str());
        if (!mutex.try_lock()) return false;
        mutex.unlock();
        return true;
    }

    child_search_t search_in_child(const std::vector<port_range_t>& ranges) {
        int fds[2];
        if (::pipe(fds) != 0) throw std::runtime_error("pipe");
        // The child reports -1 when get_free_port throws and leaves with _exit, so none of the
        // parent's copied exit handlers run in it.
        pid_t pid = ::fork();
        if (pid == 0) {
            ::close(fds[0]);
            g_logger.set_level(log_level_t::test);
            int port = -1;
            try {
                port = get_free_port("child", ranges, names);
            } catch (...) {
            }
            (void)!::write(fds[1], &port, sizeof port);
            ::_exit(0);
        }
        ::close(fds[1]);
        return {pid, fds[0]};
    }

    // The child's result, or nothing when it gave none in time; the child is
    // ended and reaped either way.
    static std::optional<int> result_of(child_search_t child, std::chrono::milliseconds timeout) {
        std::optional<int> result;
        pollfd p{child.fd, POLLIN, 0};
        int port;
        // Waits at most timeout for the 4-byte port; no data or a short read leaves the result
        // empty.
        if (::poll(&p, 1, static_cast<int>(timeout.count())) == 1 && ::read(child.fd, &port, sizeof port) == sizeof port)
            result = port;
        ::kill(child.pid, SIGKILL);
        ::waitpid(child.pid, nullptr, 0);
        ::close(child.fd);
        return result;
    }

    const std::string suffix = random_hex(8);
    // Per-test names keep concurrent test runs and the default names apart.
    const zyl::free_port_names_t names{"zyl-test-fp-mutex-" + suffix, "zyl-test-fp-memory-" + suffix};
};

TEST_F(FreePorts, FirstSearchStartsTheSequenceAndTheNextContinuesIt) {
    const int base = free_range(10);
    const std::vector<port_range_t> ranges{{base, base + 9}};
    // No search has used these fresh names, so the memory object does not exist yet.
    EXPECT_FALSE(stored());

    log_lines_t log;
    EXPECT_EQ(get_free_port("Server control port (innerControlPort parameter)", ranges, names), base);
    EXPECT_EQ(stored(), base);
    EXPECT_TRUE(log.contains("Found a free [" + std::to_string(base) +
                             "] port for the \"Server control port (innerControlPort parameter)\" ..."));

    // The stored base makes the next search start after it.
    EXPECT_EQ(get_free_port("second", ranges, names), base + 1);
    EXPECT_EQ(stored(), base + 1);
    EXPECT_TRUE(mutex_is_free());
}

TEST_F(FreePorts, SequenceIsSharedWithOtherProcesses) {
    const int base = free_range(10);
    const std::vector<port_range_t> ranges{{base, base + 9}};
    auto child = search_in_child(ranges);
    // The child's search stores base in the shared memory, so the parent, with the same names,
    // continues at base + 1.
    EXPECT_EQ(result_of(child, 10s), base);
    EXPECT_EQ(get_free_port("after the child", ranges, names), base + 1);
}

TEST_F(FreePorts, PortHeldByAListenerIsSkipped) {
    const int base = free_range(3);
    const std::vector<port_range_t> ranges{{base, base + 2}};
    auto holder = listen_on(base);

    // base is busy, so the search moves on, returns base + 1 and stores it.
    EXPECT_EQ(get_free_port("held", ranges, names), base + 1);
    EXPECT_EQ(stored(), base + 1);
    EXPECT_EQ(get_free_port("held", ranges, names), base + 2);

    holder->close();
    // From base + 2, the end of the range, the search wraps to base, which is now free.
    EXPECT_EQ(get_free_port("released", ranges, names), base);  // wraps onto the freed port
}

TEST_F(FreePorts, FailedCandidateIsStillRecorded) {
    const int base = free_range(1);
    const std::vector<port_range_t> ranges{{base, base}};
    auto holder = listen_on(base);
    // The only port is busy, so the search throws, yet the port it tried is stored as the last
    // one.
    EXPECT_THROW(get_free_port("single", ranges, names), std::runtime_error);
    EXPECT_EQ(stored(), base);
}

TEST_F(FreePorts, EveryPortTakenFailsAfterOnePass) {
    const int a = free_range(5);
    int b = free_range(3);
    while (b <= a + 4) b = free_range(3);  // above the first range, so the pass reaches it
    const std::vector<port_range_t> ranges{{a, a + 4}, {b, b + 2}};
    std::vector<std::unique_ptr<zyl::net::socket_t>> holders;
    // Listeners on all eight ports: holders 0 to 4 hold a to a + 4, and 5 to 7 hold b to b + 2.
    for (int p = a; p <= a + 4; ++p) holders.push_back(listen_on(p));
    for (int p = b; p <= b + 2; ++p) holders.push_back(listen_on(p));

    log_lines_t log;
    auto start = std::chrono::steady_clock::now();
    try {
        get_free_port("NODEJS application data port(dataPorts parameter)", ranges, names);
        ADD_FAILURE() << "a port was found";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Failed to get free port for the \"NODEJS application data port(dataPorts parameter)\"");
    }
    // The search gives up after one pass over the eight ports, well within 5 s.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    EXPECT_FALSE(log.contains("Found a free"));
    // A pass that finds no free port is only thrown, not logged as a search error.
    EXPECT_FALSE(log.contains("Get free port error"));

    // The lock was given back: a search succeeds once a port is free again.
    EXPECT_TRUE(mutex_is_free());
    holders[6]->close();
    // holders[6] held b + 1, which is now the only free port, so the search must land on it
    // wherever the failed pass stopped.
    EXPECT_EQ(get_free_port("one freed", ranges, names), b + 1);
}

TEST_F(FreePorts, ErrorInsideTheSearchIsLoggedAndReleasesTheLock) {
    const int base = free_range(2);
    // A name with an inner slash cannot name a shared memory object.
    const zyl::free_port_names_t bad{names.mutex_name, "zyl-test-fp/" + suffix};
    log_lines_t log;
    try {
        // The memory cannot be created, so the error is logged at error level and replaced by the
        // usual failure message; the mutex name is the fixture's, so mutex_is_free checks the same
        // lock.
        get_free_port("bad memory", {{base, base + 1}}, bad);
        ADD_FAILURE() << "a port was found";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Failed to get free port for the \"bad memory\"");
    }
    EXPECT_TRUE(log.contains("[ERR]"));
    EXPECT_TRUE(log.contains("Get free port error: ")) << log.text();
    EXPECT_TRUE(mutex_is_free());
}

TEST_F(FreePorts, ProcessesAndThreadsDrawingTogetherGetDifferentPorts) {
    constexpr int processes = 3, threads = 2, draws = 8;
    // 40 draws from 100 ports never wrap, so any repeated port means two searches got the same
    // one.
    const int base = free_range(100);
    const std::vector<port_range_t> ranges{{base, base + 99}};

    // Each child blocks reading one byte from go until the parent writes, so the children start
    // drawing together with the threads.
    int go[2];
    ASSERT_EQ(::pipe(go), 0);
    struct child_t {
        pid_t pid;
        int fd;
    };
    std::vector<child_t> children;
    for (int i = 0; i < processes; ++i) {
        int out[2];
        ASSERT_EQ(::pipe(out), 0);
        pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        // Closing go's write end in the child lets its read see end of file, exit code 2, if the
        // parent closes go without writing.
        if (pid == 0) {
            ::close(out[0]);
            ::close(go[1]);
            g_logger.set_level(log_level_t::test);
            char start;
            if (::read(go[0], &start, 1) != 1) ::_exit(2);
            for (int d = 0; d < draws; ++d) {
                int port = -1;
                try {
                    port = get_free_port("child", ranges, names);
                } catch (...) {
                }
                // A -1 from a failed search is written like a port and fails the range check
                // below; exit code 3 marks a failed write.
                if (::write(out[1], &port, sizeof port) != sizeof port) ::_exit(3);
            }
            ::_exit(0);
        }
        ::close(out[1]);
        children.push_back({pid, out[0]});
    }
    ::close(go[0]);

    log_lines_t log(log_level_t::test);
    // One vector per thread, so the threads push without sharing a container.
    std::vector<int> drawn[threads];
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t)
        workers.emplace_back([&, t] {
            for (int d = 0; d < draws; ++d) drawn[t].push_back(get_free_port("thread", ranges, names));
        });
    const char bytes[processes] = {};
    // One byte per child, so each child's single-byte read returns and it starts drawing.
    ASSERT_EQ(::write(go[1], bytes, processes), processes);
    ::close(go[1]);
    for (auto& w : workers) w.join();

    std::vector<int> all;
    for (auto& d : drawn) all.insert(all.end(), d.begin(), d.end());
    // Each child's pipe is read to end of file, which comes when the child exits, since the parent
    // closed its own copy of the write end.
    for (auto& child : children) {
        int port;
        while (::read(child.fd, &port, sizeof port) == sizeof port) all.push_back(port);
        ::close(child.fd);
        int status = 0;
        ASSERT_EQ(::waitpid(child.pid, &status, 0), child.pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }

    // Every child and thread must have delivered all its draws: (3 + 2) × 8 = 40.
    ASSERT_EQ(all.size(), std::size_t((processes + threads) * draws));
    for (int port : all) {
        EXPECT_GE(port, base);
        EXPECT_LE(port, base + 99);
    }
    // No port may come out twice across processes and threads.
    EXPECT_EQ(std::set<int>(all.begin(), all.end()).size(), all.size());
}

TEST_F(FreePorts, MutexOfAKilledOwnerBlocksUntilUnlocked) {
    const int base = free_range(2);
    const std::vector<port_range_t> ranges{{base, base + 1}};

    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    // The owner child locks the named mutex, tells the parent through ready, then sleeps until
    // killed, so it dies holding the lock.
    pid_t owner = ::fork();
    ASSERT_GE(owner, 0);
    if (owner == 0) {
        ::close(ready[0]);
        try {
            bip::named_mutex mutex(bip::open_or_create, names.mutex_name.c_str());
            mutex.lock();
            (void)!::write(ready[1], "x", 1);
        } catch (...) {
            ::_exit(1);
        }
        for (;;) ::pause();
    }
    ::close(ready[1]);
    char c;
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    ::close(ready[0]);
    ::kill(owner, SIGKILL);
    ASSERT_EQ(::waitpid(owner, nullptr, 0), owner);

    // A search in a child stays blocked on the dead owner's lock for the whole 300 ms, and
    // result_of then kills it.
    EXPECT_EQ(result_of(search_in_child(ranges), 300ms), std::nullopt) << "the dead owner's lock did not block";

    log_lines_t log;
    // unlock_free_port_mutex releases the lock left behind without logging, so the next search
    // gets base.
    unlock_free_port_mutex(names);
    EXPECT_EQ(log.text(), "");
    EXPECT_EQ(result_of(search_in_child(ranges), 10s), base);
    EXPECT_TRUE(mutex_is_free());
}

TEST_F(FreePorts, UnlockIgnoresAMissingMutex) {
    log_lines_t log;
    // Neither a mutex that was never created nor a name the system rejects makes the unlock throw
    // or log.
    unlock_free_port_mutex(names);
    unlock_free_port_mutex(zyl::free_port_names_t{"bad/name/" + suffix, "x"});
    EXPECT_EQ(log.text(), "");
}

TEST_F(FreePorts, ObjectsAreOpenToEveryAccount) {
    const int base = free_range(1);
    // umask 022 would clear the group and other write bits of new objects; the search must still
    // leave both objects at mode 0666.
    const mode_t old = ::umask(022);
    int port = get_free_port("modes", {{base, base}}, names);
    ::umask(old);
    EXPECT_EQ(port, base);

    struct stat info {};
    // The test finds the mutex at /dev/shm/sem.<name> and the memory at /dev/shm/<name>.
    ASSERT_EQ(::stat(("/dev/shm/sem." + names.mutex_name).c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0666u);
    ASSERT_EQ(::stat(("/dev/shm/" + names.memory_name).c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0666u);
}

}  // namespace
