// Servers of a cluster under what a real network and a hostile neighbour do:
// a link cut without a reset, running out of descriptors, strangers holding
// the cluster port, connections that fail on their way in, and servers
// listed at addresses of their own.
#include "cluster_fixture.h"
#include "private_network.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <thread>

namespace {

using namespace std::chrono_literals;
using zyl::test::cluster_t;
using zyl::test::held_connections_t;

// scripts/test sets it, so CI never skips the test that needs a private
// network.
bool private_network_required() { return std::getenv("ZYL_REQUIRE_PRIVATE_NETWORK") != nullptr; }

bool alive(cluster_t& cluster, const std::string& name) {
    return !cluster.process(name).wait(std::chrono::milliseconds(0));
}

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

// One connection to the port that sends bytes no link may begin with: true
// once the server has read them and closed the link, which shows that it
// took the connection (one it never takes stays open in the listen queue).
bool takes_a_link(int port) {
    held_connections_t link(port, 1);
    return link.send_to_each(std::string(200, '\xff')) &&
           zyl::test::wait_until([&] { return link.closed_by_server() == 1; }, 30s);
}

struct accept_fault_t {
    const char* label;
    bool cluster_port;
    int error;
    // A listener that is itself broken stops the server; any other failure
    // belongs to the connection that was waiting.
    bool stops;
};

void PrintTo(const accept_fault_t& fault, std::ostream* os) { *os << fault.label; }

class AcceptFault : public testing::TestWithParam<accept_fault_t> {};

// The bus port's accept fails a few times in a row as it does for a
// connection that met an error on its way in (tests/shims/accept_fault.c,
// preloaded): the server says it once and goes on, serving HTTP and taking
// the next link on that port. A broken listener still stops the server.
TEST_P(AcceptFault, OnABusPort) {
    const auto& fault = GetParam();
    cluster_t cluster({"main", "ghost"});
    const auto faults = cluster.dir / "accept-faults";
    const std::string asan = std::getenv("ASAN_OPTIONS") ? std::getenv("ASAN_OPTIONS") : "";
    cluster.run_through({"/usr/bin/env", "LD_PRELOAD=" ZYL_ACCEPT_FAULT_LIBRARY, "ZYL_ACCEPT_FAULTS=" + faults.string(),
                         // The preloaded library comes before the sanitizer's.
                         "ASAN_OPTIONS=" + asan + (asan.empty() ? "" : ":") + "verify_asan_link_order=0"});
    cluster.start("main");
    ASSERT_TRUE(cluster.wait_serving("main")) << cluster.output("main");
    ASSERT_TRUE(serves(cluster, "main")) << cluster.output("main");

    const auto& main = cluster.member("main");
    const int port = fault.cluster_port ? main.cluster_port : main.control_port;
    const int in_a_row = fault.stops ? 1 : 3;
    std::ofstream(faults) << port << ' ' << fault.error << ' ' << in_a_row << '\n';
    for (int i = 0; i < in_a_row; ++i) {
        held_connections_t link(port, 1);
        ASSERT_TRUE(zyl::test::wait_until([&] { return link.closed_by_server() == 1; }, 30s))
            << "connection " << i << "\n"
            << cluster.output("main");
    }
    const std::string line = std::string("Server control accept error: ") + std::strerror(fault.error);

    if (fault.stops) {
        EXPECT_EQ(cluster.process("main").wait(60s), 0) << cluster.output("main");
        EXPECT_EQ(cluster.count("main", line), 1) << cluster.output("main");
        EXPECT_GE(cluster.count("main", "Stop server"), 1) << cluster.output("main");
        return;
    }
    EXPECT_TRUE(serves(cluster, "main")) << cluster.output("main");
    EXPECT_TRUE(takes_a_link(port)) << cluster.output("main");
    EXPECT_TRUE(alive(cluster, "main")) << cluster.output("main");
    EXPECT_EQ(cluster.count("main", line), 1) << cluster.output("main");
    EXPECT_EQ(cluster.count("main", "Server control accept error"), 1) << cluster.output("main");
    EXPECT_EQ(cluster.count("main", "Stop server"), 0) << cluster.output("main");
}

const accept_fault_t accept_faults[] = {
    {"ControlPortNetworkUnreachable", false, ENETUNREACH, false}, {"ControlPortHostDown", false, EHOSTDOWN, false},
    {"ClusterPortForbiddenByAFirewallRule", true, EPERM, false},  {"ClusterPortNotOnTheNetwork", true, ENONET, false},
    {"ControlPortListenerBroken", false, EINVAL, true},           {"ClusterPortListenerBroken", true, EBADF, true},
};

INSTANTIATE_TEST_SUITE_P(BusPorts, AcceptFault, testing::ValuesIn(accept_faults),
                         [](const testing::TestParamInfo<accept_fault_t>& info) { return info.param.label; });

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
