// Servers of a cluster under what a real network and a hostile neighbour do:
// a link cut without a reset, running out of descriptors, strangers holding
// the cluster port, and servers listed at addresses of their own.
#include "cluster_fixture.h"
#include "private_network.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <future>
#include <thread>

namespace {

using namespace std::chrono_literals;
using zyl::test::cluster_t;

// scripts/test sets it, so CI never skips the test that needs a private
// network.
bool private_network_required() { return std::getenv("ZYL_REQUIRE_PRIVATE_NETWORK") != nullptr; }

bool alive(cluster_t& cluster, const std::string& name) {
    return !cluster.process(name).wait(std::chrono::milliseconds(0));
}

// Open connections to a port on 127.0.0.1, held by the test.
class held_connections_t {
public:
    held_connections_t(int port, size_t count) {
        try {
            for (size_t i = 0; i < count; ++i) fds.push_back(zyl::test::connect_to_loopback(port));
        } catch (...) {
            close_all();
            throw;
        }
    }
    ~held_connections_t() { close_all(); }

    void close_all() {
        for (int fd : fds) ::close(fd);
        fds.clear();
    }

    // How many the server has closed by now (without waiting).
    size_t closed_by_server() {
        size_t closed = 0;
        for (int fd : fds) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 0) <= 0) continue;
            char byte;
            if (::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) <= 0) ++closed;
        }
        return closed;
    }

private:
    std::vector<int> fds;
};

// A server serves HTTP and reaches its own workers over the bus (only its
// own: a sequence hands each answer on as the next one's request, and
// "where" answers without a name).
bool serves(cluster_t& cluster, const std::string& name) {
    std::string last;
    const bool served = zyl::test::wait_until(
        [&] {
            auto answer = cluster.ask(name, "name=where&handler=svc&server=" + name, 10s);
            last = std::to_string(answer.status) + " " + answer.raw + answer.error;
            return answer.status == 200 && answer.body.get<std::string>("handler", "") == "svc";
        },
        30s);
    if (!served) ADD_FAILURE() << name << " answered: " << last;
    return served;
}

// A secondary server's host goes silent while a worker there holds a
// cluster lock: no reset arrives, yet within seconds the main server gives
// the lock to the worker waiting for it, and once the network is back the
// servers link again.
TEST(ClusterResilience, ASilentPeerGivesBackItsLocksAndTheLinksComeBack) {
    std::string why;
    auto network = zyl::test::private_network_t::enter(why);
    if (!network) {
        if (private_network_required()) FAIL() << "no private network namespace: " << why;
        GTEST_SKIP() << "needs a private network namespace (run as root): " << why;
    }
    cluster_t cluster({"main", "s1"});
    ASSERT_EQ(cluster.start_linked({"main", "s1"}), "");

    auto holder = std::async(std::launch::async, [&] {
        return cluster.ask("s1", "name=hold&handler=svc&server=s1&lock=4&key=k&lockId=s1&ms=120000&timeout=180000",
                           200s);
    });
    ASSERT_TRUE(cluster.process("s1").wait_output("hold started: s1 at s1/svc#0", 20s)) << cluster.output("s1");
    auto waiter = std::async(std::launch::async, [&] {
        return cluster.ask("main", "name=hold&handler=svc&server=main&lock=4&key=k&lockId=main&ms=10&timeout=180000",
                           200s);
    });
    // It waits for the lock.
    EXPECT_EQ(waiter.wait_for(2s), std::future_status::timeout);
    EXPECT_EQ(cluster.count("main", "hold started: main"), 0);

    network->set_loopback(false);
    // The length of the cut is the scenario itself: longer than a watched
    // link may stay silent.
    std::this_thread::sleep_for(25s);
    network->set_loopback(true);

    ASSERT_EQ(waiter.wait_for(90s), std::future_status::ready) << cluster.output("main");
    const auto granted = waiter.get();
    EXPECT_EQ(granted.status, 200) << granted.raw << cluster.output("main");
    EXPECT_EQ(cluster.count("main", "hold started: main at main/svc#0"), 1) << cluster.output("main");
    EXPECT_TRUE(cluster.wait_route("s1", "main", 90s)) << cluster.output("s1");
    EXPECT_TRUE(cluster.wait_route("main", "s1", 90s)) << cluster.output("main");

    cluster.kill("s1", SIGKILL);
    holder.wait();
}

// A main server (with a peer that never comes, so it opens its cluster
// port) under a low descriptor limit.
void start_short_of_descriptors(cluster_t& cluster) {
    cluster.run_through({"/usr/bin/prlimit", "--nofile=400:400", "--"});
    cluster.start("main");
    ASSERT_TRUE(cluster.wait_serving("main")) << cluster.output("main");
    ASSERT_TRUE(serves(cluster, "main")) << cluster.output("main");
}

// Links held open on the control port until descriptors run out stop
// nothing: the shortage is said once, and once they close, the server
// serves HTTP and bus requests again.
TEST(ClusterResilience, TheControlPortRidesOutRunningOutOfDescriptors) {
#if defined(__SANITIZE_ADDRESS__)
    // The sanitizers' own checks need descriptors (a virtual call is checked
    // through a pipe), and the server dies of their failure, not its own.
    GTEST_SKIP() << "needs the descriptors that the sanitizers use";
#endif
    cluster_t cluster({"main", "ghost"});
    ASSERT_NO_FATAL_FAILURE(start_short_of_descriptors(cluster));
    {
        held_connections_t crowd(cluster.member("main").control_port, 700);
        ASSERT_TRUE(cluster.process("main").wait_output("Server control accept error: Too many open files", 30s))
            << cluster.output("main");
        // It rides the shortage out instead of stopping.
        std::this_thread::sleep_for(3s);
        EXPECT_TRUE(alive(cluster, "main")) << cluster.output("main");
        EXPECT_EQ(cluster.count("main", "Server control accept error"), 1) << cluster.output("main");
    }
    EXPECT_TRUE(serves(cluster, "main")) << cluster.output("main");
    EXPECT_EQ(cluster.count("main", "Stop server"), 0) << cluster.output("main");
}

// Strangers holding links on the cluster port get at most 64 of them: each
// one beyond is closed at once (said once), so they never take the server's
// descriptors, and once they close it serves again.
TEST(ClusterResilience, TheClusterPortHoldsAtMost64StrangersAtOnce) {
    cluster_t cluster({"main", "ghost"});
    ASSERT_NO_FATAL_FAILURE(start_short_of_descriptors(cluster));
    {
        held_connections_t strangers(cluster.member("main").cluster_port, 700);
        EXPECT_TRUE(zyl::test::wait_until([&] { return strangers.closed_by_server() >= 700 - 64; }, 30s))
            << strangers.closed_by_server();
        EXPECT_LT(strangers.closed_by_server(), 700u);
        EXPECT_EQ(
            cluster.count("main", "Too many message connections are waiting for their handshake on the cluster port"),
            1)
            << cluster.output("main");
        EXPECT_TRUE(alive(cluster, "main"));
    }
    EXPECT_TRUE(serves(cluster, "main")) << cluster.output("main");
    EXPECT_EQ(cluster.count("main", "Stop server"), 0) << cluster.output("main");
}

// A main server listed at 127.0.0.2 and a secondary at 127.0.0.3: each link
// leaves from its server's listed address, so both are taken, and the
// secondary starts and serves.
TEST(ClusterResilience, ServersListedAtAddressesOfTheirOwnLink) {
    cluster_t cluster({"main", "s1"}, {{"main", "127.0.0.2"}, {"s1", "127.0.0.3"}});
    ASSERT_EQ(cluster.start_linked({"main", "s1"}), "");
    EXPECT_TRUE(serves(cluster, "s1")) << cluster.output("s1");
    EXPECT_EQ(cluster.count("main", "Incoming message connection to 's1' server [127.0.0.3] established"), 1)
        << cluster.output("main");
    EXPECT_EQ(cluster.count("s1", "Incoming message connection to 'main' server [127.0.0.2] established"), 1)
        << cluster.output("s1");
    EXPECT_EQ(cluster.count("main", "unregistered IP"), 0) << cluster.output("main");
}

}  // namespace
