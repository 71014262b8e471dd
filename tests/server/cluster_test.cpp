// Servers linked into a cluster, as real processes on 127.0.0.1: start-up in
// either order, routing between them, cluster locks, the loss and return of
// a server, and the gate of the cluster port.
#include "cluster_fixture.h"

#include "event_bus/wire_header.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/property_tree/json_parser.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

namespace {

using namespace std::chrono_literals;
using zyl::test::ask_result_t;
using zyl::test::cluster_t;

std::vector<std::string> trail_of(const ask_result_t& answer) {
    std::vector<std::string> trail;
    if (auto list = answer.body.get_child_optional("trail"))
        for (const auto& [key, item] : *list) trail.push_back(item.data());
    return trail;
}

// The time a "hold" answer says its worker held the request, in ms.
struct held_t {
    long long start = 0, end = 0;
};

held_t held(const ask_result_t& answer) {
    return held_t{answer.body.get<long long>("start", 0), answer.body.get<long long>("end", 0)};
}

bool overlap(const held_t& a, const held_t& b) { return a.start < b.end && b.start < a.end; }

// Each server's "app" asks its own "svc" to hold a request under an event
// lock, the second once the first holds: the first long enough for the
// second to start holding too unless the locks keep them apart.
std::pair<held_t, held_t> hold_one_then_the_other(cluster_t& cluster, const std::string& a, const std::string& b,
                                                  const std::string& lock_a, const std::string& lock_b) {
    auto query = [](const std::string& on, const std::string& lock, const std::string& id, int ms) {
        return "name=hold&handler=svc&ms=" + std::to_string(ms) + "&server=" + on + "&lockId=" + id + "&" + lock;
    };
    const std::string first_holds = "hold started: first at " + a + "/svc#0";
    const int holds_before = cluster.count(a, first_holds);
    auto first = std::async(std::launch::async, [&] { return cluster.ask(a, query(a, lock_a, "first", 4000)); });
    EXPECT_TRUE(zyl::test::wait_until([&] { return cluster.count(a, first_holds) > holds_before; }, 20s))
        << cluster.output(a);
    auto second = std::async(std::launch::async, [&] { return cluster.ask(b, query(b, lock_b, "second", 500)); });
    const auto one = first.get(), two = second.get();
    EXPECT_EQ(one.status, 200) << one.raw;
    EXPECT_EQ(two.status, 200) << two.raw;
    return {held(one), held(two)};
}

// A raw link to a cluster port, from a chosen local address.
class raw_link_t {
public:
    raw_link_t(int port, const char* from = "127.0.0.1") {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        ::inet_pton(AF_INET, from, &local.sin_addr);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) throw std::runtime_error("bind");
        sockaddr_in peer{};
        peer.sin_family = AF_INET;
        peer.sin_port = htons(static_cast<uint16_t>(port));
        peer.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&peer), sizeof peer) != 0) throw std::runtime_error("connect");
    }
    ~raw_link_t() { ::close(fd); }

    void send(const std::string& body, bool system = true) {
        application::message_header_t header;
        header.id = application::make_message_id();
        header.system = system;
        header.sequential = true;
        header.process_index = -1;
        header.size = static_cast<std::uint32_t>(body.size());
        std::string packet(application::header_size, '\0');
        application::write_message_header(packet.data(), header);
        packet += body;
        ::send(fd, packet.data(), packet.size(), MSG_NOSIGNAL);
    }

    // True once the server has closed the link, within the time-out.
    bool closed_within(std::chrono::milliseconds timeout) {
        timeval tv{static_cast<time_t>(timeout.count() / 1000),
                   static_cast<suseconds_t>(timeout.count() % 1000 * 1000)};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        char buffer[4096];
        for (;;) {
            ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n == 0) return true;
            if (n < 0) return errno == ECONNRESET;
        }
    }

private:
    int fd = -1;
};

// A TCP relay on 127.0.0.1 in front of a port: it passes every byte on, and
// keeps the bytes that went towards the port.
class relay_t {
public:
    explicit relay_t(int target) : target(target) {
        const auto socket = zyl::test::listen_on_loopback();
        listener = socket.fd;
        listen_port = socket.port;
        thread = std::thread([this] { run(); });
    }
    ~relay_t() {
        done = true;
        thread.join();
        for (auto [from, to] : pairs) ::close(from);
        ::close(listener);
    }
    int port() const { return listen_port; }
    std::string sent() {
        std::lock_guard lock(mutex);
        return towards_target;
    }

private:
    void run() {
        while (!done) {
            std::vector<pollfd> watched{{listener, POLLIN, 0}};
            for (auto [from, to] : pairs) watched.push_back({from, POLLIN, 0});
            if (::poll(watched.data(), watched.size(), 50) <= 0) continue;
            if (watched[0].revents) accept_one();
            for (size_t i = 1; i < watched.size(); ++i)
                if (watched[i].revents) pass_on(watched[i].fd);
        }
    }

    void accept_one() {
        const int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) return;
        int server = -1;
        try {
            server = zyl::test::connect_to_loopback(target);
        } catch (const std::exception&) {
            ::close(client);
            return;
        }
        pairs[client] = server;
        pairs[server] = client;
        towards.insert(server);
    }

    void pass_on(int from) {
        const int to = pairs.at(from);
        char chunk[65536];
        const ssize_t n = ::recv(from, chunk, sizeof chunk, 0);
        if (n <= 0) {
            pairs.erase(from);
            pairs.erase(to);
            ::close(from);
            ::close(to);
            return;
        }
        if (towards.count(to)) {
            std::lock_guard lock(mutex);
            towards_target.append(chunk, static_cast<size_t>(n));
        }
        ::send(to, chunk, static_cast<size_t>(n), MSG_NOSIGNAL);
    }

    const int target;
    int listener = -1;
    int listen_port = 0;
    std::atomic<bool> done{false};
    std::map<int, int> pairs;
    std::set<int> towards;
    std::mutex mutex;
    std::string towards_target;
    std::thread thread;
};

// The values of "self_token" and "token" in the bus packets of a stream.
std::set<std::string> tokens_in(const std::string& stream) {
    std::set<std::string> tokens;
    for (size_t at = 0; at + application::header_size <= stream.size();) {
        application::message_header_t header;
        application::parse_message_header(header, stream.data() + at);
        const size_t end = at + application::header_size + header.size;
        if (end > stream.size()) break;
        boost::property_tree::ptree body;
        try {
            std::istringstream in(stream.substr(at + application::header_size, header.size));
            boost::property_tree::read_json(in, body);
        } catch (const std::exception&) {
        }
        for (const char* key : {"self_token", "token"})
            if (auto token = body.get_optional<std::string>(key)) tokens.insert(*token);
        at = end;
    }
    return tokens;
}

// A token as it stands in the bus's JSON.
std::string json_escaped(const std::string& token) {
    boost::property_tree::ptree tree;
    tree.put("t", token);
    std::ostringstream out;
    boost::property_tree::write_json(out, tree, false);
    const std::string text = out.str();
    const size_t open = text.find(':') + 2;
    return text.substr(open, text.rfind('"') - open);
}

// Every way a token could stand in a log line: as it is or as JSON writes
// it, each with the logger's escapes of control characters.
std::vector<std::string> log_forms(const std::string& token) {
    const std::string json = json_escaped(token);
    return {token, json, logger_t::escape_control(token), logger_t::escape_control(json)};
}

std::string handshake(const std::string& server, const std::string& self_token, const std::string& token = "") {
    std::string body =
        "{\"name\":\"zylserver_initiaize_connection\",\"handler\":\"\",\"process_index\":\"-1\","
        "\"server\":\"" +
        server + "\",\"self_token\":\"" + self_token + "\"";
    if (!token.empty()) body += ",\"token\":\"" + token + "\"";
    return body + "}";
}

std::string outgoing_line(cluster_t& cluster, const std::string& to) {
    const auto& peer = cluster.member(to);
    return "Outgoing message connection to '" + to + "' server [127.0.0.1 : " + std::to_string(peer.cluster_port) +
           "] established";
}

// The lines a standing pair of links leaves on one side, once each.
void expect_link_lines(cluster_t& cluster, const std::string& on, const std::string& peer) {
    SCOPED_TRACE(on + " -> " + peer);
    const std::string out = cluster.output(on);
    EXPECT_EQ(cluster.count(on, outgoing_line(cluster, peer)), 1) << out;
    EXPECT_EQ(cluster.count(on, "Outgoing message connection established with '" + peer + "' server"), 1) << out;
    EXPECT_EQ(cluster.count(on, "Incoming message connection to '" + peer + "' server [127.0.0.1] established"), 1)
        << out;
    // A peer that was not up yet is the only failure to say.
    EXPECT_EQ(cluster.count(on, "[ERR]"), cluster.count(on, "[ERR] [SERVER]:  Error establishing a connection")) << out;
}

TEST(Cluster, SecondaryStartedFirstWaitsForItsMainServer) {
    cluster_t cluster({"main", "s1"});
    cluster.start("s1");
    const auto main_port = std::to_string(cluster.member("main").cluster_port);
    const std::string waiting = "Waiting for connection to 'main' server [127.0.0.1 : " + main_port + "] ...";
    ASSERT_TRUE(cluster.process("s1").wait_output(waiting, 10s)) << cluster.output("s1");
    std::this_thread::sleep_for(3s);
    std::string out = cluster.output("s1");
    EXPECT_EQ(cluster.count("s1", "Establishes an outgoing message connection to the 'main' server ..."), 1) << out;
    EXPECT_EQ(
        cluster.count("s1", "Error establishing a connection to the 'main' server for outgoing message [127.0.0.1 : " +
                                main_port + "]: Connection refused"),
        1)
        << out;
    EXPECT_EQ(cluster.count("s1", waiting), 1) << out;
    // Nothing starts before the main server is there.
    EXPECT_EQ(cluster.count("s1", "Start process"), 0) << out;
    EXPECT_EQ(cluster.count("s1", "Listening started"), 0) << out;

    cluster.start("main");
    ASSERT_TRUE(cluster.wait_serving("main")) << cluster.output("main");
    ASSERT_TRUE(cluster.wait_serving("s1")) << cluster.output("s1");
    EXPECT_TRUE(cluster.wait_route("s1", "main")) << cluster.output("s1");
    EXPECT_TRUE(cluster.wait_route("main", "s1")) << cluster.output("main");
    out = cluster.output("s1");
    EXPECT_NE(out.find("--slave --server-name s1 --main-server-name main --handler-name app"), std::string::npos)
        << out;
    EXPECT_EQ(cluster.count("s1", "Error establishing"), 1) << out;
    EXPECT_EQ(cluster.count("s1", outgoing_line(cluster, "main")), 1) << out;
    EXPECT_EQ(cluster.count("s1", "Incoming message connection to 'main' server [127.0.0.1] established"), 1) << out;
    EXPECT_EQ(cluster.count("main", outgoing_line(cluster, "s1")), 1) << cluster.output("main");
    EXPECT_EQ(cluster.count("main", "Incoming message connection to 's1' server [127.0.0.1] established"), 1)
        << cluster.output("main");
}

TEST(Cluster, RoutesBothWaysByServerHandlerAndSequence) {
    cluster_t cluster({"main", "s1", "s2"});
    ASSERT_EQ(cluster.start_linked({"main", "s1", "s2"}), "");
    for (const auto& [on, peer] : {std::pair{"main", "s1"}, std::pair{"main", "s2"}, std::pair{"s1", "main"},
                                   std::pair{"s1", "s2"}, std::pair{"s2", "main"}, std::pair{"s2", "s1"}})
        expect_link_lines(cluster, on, peer);
}

TEST(Cluster, RequestsReachHandlersOnEveryServerAndAnswersComeBack) {
    cluster_t cluster({"main", "s1", "s2"});
    ASSERT_EQ(cluster.start_linked({"main", "s1", "s2"}), "");

    // A sequential request to one handler everywhere visits this server's
    // worker first, then the other servers.
    auto by_handler = cluster.ask("s1", "name=trail&handler=svc");
    ASSERT_EQ(by_handler.status, 200) << by_handler.raw;
    auto trail = trail_of(by_handler);
    ASSERT_EQ(trail.size(), 3u) << by_handler.raw;
    EXPECT_EQ(trail[0], "s1/svc#0");
    EXPECT_EQ(std::set<std::string>(trail.begin() + 1, trail.end()), (std::set<std::string>{"main/svc#0", "s2/svc#0"}));

    // To every handler: every worker but the sender, a peer's workers one
    // after another.
    auto everyone = cluster.ask("s2", "name=trail");
    ASSERT_EQ(everyone.status, 200) << everyone.raw;
    trail = trail_of(everyone);
    ASSERT_EQ(trail.size(), 5u) << everyone.raw;
    EXPECT_EQ(trail[0], "s2/svc#0");
    EXPECT_EQ(std::set<std::string>(trail.begin() + 1, trail.end()),
              (std::set<std::string>{"main/app#0", "main/svc#0", "s1/app#0", "s1/svc#0"}));
    EXPECT_EQ(trail[1].substr(0, trail[1].find('/')), trail[2].substr(0, trail[2].find('/')));

    // By server name, between two secondary servers and back.
    auto named = cluster.ask("s2", "name=where&handler=app&server=s1");
    EXPECT_EQ(named.body.get<std::string>("server", ""), "s1") << named.raw;
    EXPECT_EQ(named.body.get<std::string>("handler", ""), "app") << named.raw;

    // A worker's failure comes back as the error it gave.
    auto failed = cluster.ask("s1", "name=fail&handler=svc&server=main");
    EXPECT_EQ(failed.status, 502);
    EXPECT_EQ(failed.error, "failed at main/svc#0") << failed.raw;
}

// Modes 3 and 4 lock for the whole cluster in the main server's table,
// modes 1 and 2 only on the server that processes the message.
TEST(Cluster, ClusterLocksSerialiseAcrossServersLocalLocksDoNot) {
    cluster_t cluster({"main", "s1"});
    ASSERT_EQ(cluster.start_linked({"main", "s1"}), "");

    struct case_t {
        const char* lock_main;
        const char* lock_s1;
        bool serialised;
    } cases[] = {
        {"lock=4&key=k", "lock=4&key=k", true},      {"lock=3&key=k", "lock=3&key=k", true},
        {"lock=4&key=k", "lock=4&key=other", false}, {"lock=2&key=k", "lock=2&key=k", false},
        {"lock=1&key=k", "lock=1&key=k", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.lock_main) + " / " + c.lock_s1);
        auto [a, b] = hold_one_then_the_other(cluster, "main", "s1", c.lock_main, c.lock_s1);
        EXPECT_EQ(!overlap(a, b), c.serialised) << a.start << "-" << a.end << " " << b.start << "-" << b.end;
    }
}

// A secondary server dies holding a cluster lock: the lock goes to the next
// in line, requests that name the dead server are answered at once, the main
// server keeps trying to reach it, and when it is back all works again.
TEST(Cluster, ALostServerGivesBackItsLocksAndComesBack) {
    cluster_t cluster({"main", "s1", "ghost"});
    ASSERT_EQ(cluster.start_linked({"main", "s1"}), "");

    // A server that is listed but never came is named by required requests.
    auto required = cluster.ask("s1", "name=where&handler=svc&require=1");
    EXPECT_EQ(required.error, "No connection to 'ghost' server") << required.raw;

    auto holder = std::async(std::launch::async, [&] {
        return cluster.ask("s1", "name=hold&handler=svc&server=s1&lock=4&key=k&lockId=s1&ms=30000", 40s);
    });
    ASSERT_TRUE(cluster.process("s1").wait_output("hold started: s1 at s1/svc#0", 20s)) << cluster.output("s1");
    auto waiter = std::async(std::launch::async, [&] {
        return cluster.ask("main", "name=hold&handler=svc&server=main&lock=4&key=k&lockId=main&ms=10", 40s);
    });
    EXPECT_EQ(waiter.wait_for(1500ms), std::future_status::timeout);
    const auto killed = std::chrono::system_clock::now();
    cluster.kill("s1", SIGKILL);
    ASSERT_EQ(waiter.wait_for(10s), std::future_status::ready);
    const auto granted = waiter.get();
    ASSERT_EQ(granted.status, 200) << granted.raw;
    const auto waited = std::chrono::milliseconds(held(granted).start) -
                        std::chrono::duration_cast<std::chrono::milliseconds>(killed.time_since_epoch());
    EXPECT_LT(waited, 5s);
    holder.wait();

    const auto asked = std::chrono::steady_clock::now();
    auto gone = cluster.ask("main", "name=where&handler=svc&require=1&server=s1");
    EXPECT_EQ(gone.error, "No connection to 's1' server") << gone.raw;
    auto unrequired = cluster.ask("main", "name=where&handler=svc&server=s1");
    EXPECT_EQ(unrequired.status, 200) << unrequired.raw;
    // Not held up waiting for the lost server (its link would take 20 s to
    // give up).
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 10s);
    const auto port = std::to_string(cluster.member("s1").cluster_port);
    EXPECT_TRUE(cluster.process("main").wait_output(
        "Error establishing a connection to the 's1' server for outgoing message [127.0.0.1 : " + port +
            "]: Connection refused",
        10s))
        << cluster.output("main");
    EXPECT_TRUE(cluster.process("main").wait_output(
        "Waiting for connection to 's1' server [127.0.0.1 : " + port + "] ...", 10s));

    cluster.start("s1");
    ASSERT_TRUE(cluster.wait_serving("s1")) << cluster.output("s1");
    ASSERT_TRUE(cluster.wait_route("s1", "main")) << cluster.output("s1");
    ASSERT_TRUE(cluster.wait_route("main", "s1")) << cluster.output("main");
    auto [a, b] = hold_one_then_the_other(cluster, "main", "s1", "lock=4&key=k", "lock=4&key=k");
    EXPECT_FALSE(overlap(a, b));
}

// The main server dies and starts again with new tokens: its secondary's
// links, refused at first for the token it learned before, are taken once
// both have learned each other anew, and routing and cluster locks work.
TEST(Cluster, TheMainServerKilledAndStartedAgainLinksAgain) {
    cluster_t cluster({"main", "s1"});
    ASSERT_EQ(cluster.start_linked({"main", "s1"}), "");
    cluster.kill("main", SIGKILL);
    cluster.start("main");
    ASSERT_TRUE(cluster.wait_serving("main")) << cluster.output("main");
    EXPECT_TRUE(cluster.wait_route("s1", "main")) << cluster.output("s1");
    EXPECT_TRUE(cluster.wait_route("main", "s1")) << cluster.output("main");
    EXPECT_EQ(cluster.count("s1", outgoing_line(cluster, "main")), 2) << cluster.output("s1");
    EXPECT_EQ(cluster.count("s1", "Incoming message connection to 'main' server [127.0.0.1] established"), 2)
        << cluster.output("s1");
    auto [a, b] = hold_one_then_the_other(cluster, "s1", "main", "lock=4&key=k", "lock=4&key=k");
    EXPECT_FALSE(overlap(a, b));
}

// The tokens the servers prove themselves with cross the network, never a
// log: read off the wire between them, none of them shows in either
// server's output, as it is or as JSON writes it.
TEST(Cluster, TheServersOwnTokensNeverShowInTheLog) {
    cluster_t cluster({"main", "s1"});
    relay_t relay(cluster.member("main").cluster_port);
    cluster.reach_at("main", relay.port());
    ASSERT_EQ(cluster.start_linked({"main", "s1"}), "");
    // s1's own token, and the main server's, which s1 learned and shows back.
    const auto tokens = tokens_in(relay.sent());
    ASSERT_GE(tokens.size(), 2u);
    for (const auto& name : {"main", "s1"}) {
        const std::string out = cluster.output(name);
        for (const auto& token : tokens)
            for (const auto& form : log_forms(token)) EXPECT_EQ(out.find(form), std::string::npos) << name;
    }
}

// Only listed servers that prove they met this one may link to it; a link
// that does not identify itself in time, or begins with anything else, is
// closed. The tokens never show in the log.
TEST(Cluster, TheClusterPortLetsInOnlyServersThatProveThemselves) {
    cluster_t cluster({"main", "s1"});
    cluster.start("main");
    ASSERT_TRUE(cluster.wait_serving("main")) << cluster.output("main");
    const int port = cluster.member("main").cluster_port;
    const std::string forged_self(64, 'Q'), forged_token(64, 'R');

    raw_link_t silent(port);
    raw_link_t chatty(port);
    chatty.send("{\"name\":\"where\"}", false);
    EXPECT_TRUE(chatty.closed_within(3s));
    EXPECT_TRUE(cluster.process("main").wait_output(
        "Event reader error: An invalid message receive during connection initialization [incomming connection ;  IP: "
        "127.0.0.1]",
        2s))
        << cluster.output("main");

    // A refused address is named once a minute, however often it tries.
    for (int attempt = 0; attempt < 3; ++attempt) {
        raw_link_t stranger(port, "127.0.0.5");
        stranger.send(handshake("s1", forged_self));
        EXPECT_TRUE(stranger.closed_within(3s));
        raw_link_t impostor(port);
        impostor.send(handshake("nobody", forged_self));
        EXPECT_TRUE(impostor.closed_within(3s));
    }
    EXPECT_TRUE(cluster.process("main").wait_output(
        "Attempting to connect to the message server from an unregistered IP 127.0.0.5", 2s));
    EXPECT_TRUE(cluster.process("main").wait_output(
        "A message connection from 127.0.0.1 claims to be the 'nobody' server, which is not declared at that address",
        2s));
    EXPECT_EQ(cluster.count("main", "unregistered IP 127.0.0.5"), 1) << cluster.output("main");
    EXPECT_EQ(cluster.count("main", "claims to be the 'nobody' server"), 1) << cluster.output("main");

    for (int attempt = 0; attempt < 2; ++attempt) {
        raw_link_t forger(port);
        forger.send(handshake("s1", forged_self, forged_token));
        EXPECT_TRUE(forger.closed_within(3s));
    }

    EXPECT_TRUE(silent.closed_within(12s));
    std::this_thread::sleep_for(200ms);
    const std::string out = cluster.output("main");
    EXPECT_EQ(cluster.count("main", "Incomming connection system messages has not had time to connect in 10 seconds "),
              1)
        << out;
    EXPECT_EQ(cluster.count("main", "Incoming message connection to"), 0) << out;
    EXPECT_EQ(out.find("QQQQ"), std::string::npos);
    EXPECT_EQ(out.find("RRRR"), std::string::npos);
}

// A main server that takes the connection and then says nothing holds the
// secondary's attempt only for the handshake's time; the attempt fails with
// a line and the secondary tries again.
TEST(Cluster, AMainServerThatNeverAnswersFailsTheAttemptInTime) {
    cluster_t cluster({"main", "s1"});
    const int port = cluster.member("main").cluster_port;
    int mute = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(mute, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(mute, 16), 0);  // connections complete in the backlog, unanswered

    cluster.start("s1");
    const std::string line = "Error establishing a connection to the 'main' server for outgoing message [127.0.0.1 : " +
                             std::to_string(port) + "]: Timeout for server message 'initiaize_zylserver_get_port'";
    EXPECT_TRUE(cluster.process("s1").wait_output(line, 20s)) << cluster.output("s1");
    EXPECT_EQ(cluster.count("s1", "Listening started"), 0);
    ::close(mute);
}

// A main server that answers the secondary's questions but refuses its
// connection request every time: after the first refusals, which are part
// of meeting, the refusals are said at the rate of the connection-wait lines.
TEST(Cluster, ARefusedLinkIsSaidNotRetriedInSilence) {
    cluster_t cluster({"main", "s1"});
    const int port = cluster.member("main").cluster_port;
    int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 16), 0);
    std::atomic<bool> done{false};
    const int s1_port = cluster.member("s1").cluster_port;
    std::thread refuser([&] {
        while (!done) {
            pollfd p{listener, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            int link = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (link < 0) continue;
            for (;;) {
                char raw[application::header_size];
                if (::recv(link, raw, sizeof raw, MSG_WAITALL) != static_cast<ssize_t>(sizeof raw)) break;
                application::message_header_t header;
                application::parse_message_header(header, raw);
                std::string body(header.size, '\0');
                if (header.size &&
                    ::recv(link, body.data(), body.size(), MSG_WAITALL) != static_cast<ssize_t>(body.size()))
                    break;
                if (body.find("initiaize_zylserver_get_port") == std::string::npos) break;  // refused: closed
                const std::string answer = "{\"name\":\"initiaize_zylserver_get_port\",\"port\":\"" +
                                           std::to_string(s1_port) + "\",\"address\":\"127.0.0.1\"}";
                header.answer = true;
                header.size = static_cast<std::uint32_t>(answer.size());
                std::string packet(application::header_size, '\0');
                application::write_message_header(packet.data(), header);
                packet += answer;
                ::send(link, packet.data(), packet.size(), MSG_NOSIGNAL);
            }
            ::close(link);
        }
    });

    cluster.start("s1");
    const std::string line = "Error establishing a connection to the 'main' server for outgoing message [127.0.0.1 : " +
                             std::to_string(port) + "]: The connection request was refused (Connection broken)";
    EXPECT_TRUE(cluster.process("s1").wait_output(line, 25s)) << cluster.output("s1");
    std::this_thread::sleep_for(3s);
    EXPECT_EQ(cluster.count("s1", "The connection request was refused"), 1) << cluster.output("s1");
    EXPECT_EQ(cluster.count("s1", "Listening started"), 0);
    done = true;
    refuser.join();
    ::close(listener);
}

}  // namespace
