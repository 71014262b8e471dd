// Two event servers in one process, linked as a main and a secondary server
// over 127.0.0.1: the start-up of their links, the server list the main
// server hands out, and a link that drops while the one back stays.
#include "bus_fixture.h"
#include "event_bus/server_list.h"

#include "test_support.h"

#include <boost/asio/post.hpp>
#include <boost/property_tree/json_parser.hpp>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

namespace {

using application::link_kind_t;

using namespace std::chrono_literals;
using application::process_address_t;
using zyl::test::bus_client_t;
using zyl::test::fake_host_t;
using zyl::test::log_capture_t;
using zyl::test::send_options_t;
using steady = std::chrono::steady_clock;

boost::property_tree::ptree json(const std::string& text) {
    boost::property_tree::ptree tree;
    std::istringstream in(text);
    boost::property_tree::read_json(in, tree);
    return tree;
}

TEST(ServerList, OnlyAWholeAndSoundListIsTaken) {
    const std::string good = R"({"servers":[{"name":"main","address":"127.0.0.1","port":"7000"},)"
                             R"({"name":"s1","address":"::1","port":"65535"}]})";
    auto list = application::read_server_list(json(good), "s1");
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[1], (server_info_t{"s1", "::1", 65535}));

    struct {
        const char* label;
        std::string answer;
        const char* error;
    } cases[] = {
        {"no list", R"({"selfHandlers":[]})", "No such node (servers)"},
        {"empty list", R"({"servers":[]})", "the 's1' server is not listed"},
        {"own entry missing", R"({"servers":[{"name":"main","address":"127.0.0.1","port":"1"}]})",
         "the 's1' server is not listed"},
        {"port not a number", R"({"servers":[{"name":"s1","address":"127.0.0.1","port":"x"}]})",
         "conversion of data to type \"i\" failed"},
        {"port 0", R"({"servers":[{"name":"s1","address":"127.0.0.1","port":"0"}]})",
         "the port of the 's1' server is not from 1 to 65535"},
        {"port above the range", R"({"servers":[{"name":"s1","address":"127.0.0.1","port":"65536"}]})",
         "the port of the 's1' server is not from 1 to 65535"},
        {"host name", R"({"servers":[{"name":"s1","address":"localhost","port":"1"}]})",
         "the address of the 's1' server is not a numeric address"},
        {"empty name", R"({"servers":[{"name":"","address":"127.0.0.1","port":"1"}]})",
         "a server name must have 1 to 32 bytes"},
        {"long name", R"({"servers":[{"name":")" + std::string(33, 'n') + R"(","address":"127.0.0.1","port":"1"}]})",
         "a server name must have 1 to 32 bytes"},
        {"name twice",
         R"({"servers":[{"name":"s1","address":"127.0.0.1","port":"1"},)"
         R"({"name":"s1","address":"127.0.0.2","port":"2"}]})",
         "the 's1' server is listed twice"},
        {"no address", R"({"servers":[{"name":"s1","port":"1"}]})", "No such node (address)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        try {
            application::read_server_list(json(c.answer), "s1");
            ADD_FAILURE() << "taken";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), c.error);
        }
    }
}

TEST(ServerList, AddressesCompareAsAddresses) {
    struct {
        const char* a;
        const char* b;
        bool same;
    } cases[] = {
        {"2001:DB8::1", "2001:db8::1", true},
        {"2001:db8:0:0::1", "2001:db8::1", true},
        {"::ffff:127.0.0.3", "127.0.0.3", true},
        {"127.0.0.3", "127.0.0.2", false},
        {"2001:db8::1", "2001:db8::2", false},
        {"127.0.0.1", "::1", false},
        {"host", "host", true},
        {"host", "HOST", false},
    };
    for (const auto& c : cases) EXPECT_EQ(application::same_address(c.a, c.b), c.same) << c.a << " / " << c.b;
}

// A bus configured as one server of a two-server cluster.
struct member_t {
    member_t(const std::string& name, const std::vector<server_info_t>& servers)
        : control_port(zyl::test::unused_port()), host(control_port) {
        host.bus.server_name = name;
        host.bus.main_server = "main";
        host.bus.servers = servers;
        bus = std::make_shared<application::event_server_t>(&host, control_port);
    }
    ~member_t() { bus->stop(); }

    application::event_server_t::client_ptr link(link_kind_t type, const std::string& peer) {
        return bus->find_client(process_address_t{type, "", -1, peer});
    }

    int control_port;
    fake_host_t host;
    std::shared_ptr<application::event_server_t> bus;
};

class two_servers_t : public testing::Test {
protected:
    two_servers_t()
        : servers{{"main", "127.0.0.1", zyl::test::unused_port()}, {"s1", "127.0.0.1", zyl::test::unused_port()}},
          main("main", servers),
          s1("s1", servers) {}

    // The secondary's start-up returns once its link to the main server
    // stands and the main server's link back does too.
    void start_both() {
        main.bus->run();
        auto secondary = std::async(std::launch::async, [&] { s1.bus->run(); });
        ASSERT_EQ(secondary.wait_for(20s), std::future_status::ready);
        secondary.get();
        main.bus->announce_ready();
        s1.bus->announce_ready();
        ASSERT_TRUE(zyl::test::wait_until(
            [&] {
                // Each side has announced its outgoing link to the other.
                for (auto* side : {&main, &s1}) {
                    auto link = side->link(link_kind_t::outgoing, side == &main ? "s1" : "main");
                    if (!link || !link->peer_ready()) return false;
                }
                return true;
            },
            10s));
    }

    std::vector<server_info_t> servers;
    member_t main;
    member_t s1;
};

TEST_F(two_servers_t, TheSecondaryLearnsTheListAndBothLinksStand) {
    log_capture_t log(log_level_t::info);
    start_both();
    EXPECT_EQ(s1.bus->cluster_servers(), servers);
    EXPECT_TRUE(log.contains("Incoming message connection to 's1' server [127.0.0.1] established"));
    EXPECT_TRUE(log.contains("Incoming message connection to 'main' server [127.0.0.1] established"));
}

// Both servers keep the token they learned from the other, so a link that
// drops while the one back stays up is taken again at its next attempt.
TEST_F(two_servers_t, ALinkThatDropsWhileTheOneBackStaysIsTakenAgain) {
    start_both();
    log_capture_t log(log_level_t::info);
    auto old_link = s1.link(link_kind_t::outgoing, "main");
    ASSERT_TRUE(old_link);
    boost::asio::post(s1.bus->context(), [old_link] { old_link->close(); });
    ASSERT_TRUE(zyl::test::wait_until(
        [&] {
            auto link = s1.link(link_kind_t::outgoing, "main");
            return link && link != old_link && link->peer_ready();
        },
        5s))
        << log.text();
    EXPECT_TRUE(log.wait_for("Incoming message connection to 's1' server [127.0.0.1] established", 2s)) << log.text();
    EXPECT_FALSE(log.contains("[ERR]")) << log.text();
    // The link back never moved.
    auto back = main.link(link_kind_t::outgoing, "s1");
    ASSERT_TRUE(back);
    EXPECT_TRUE(back->is_ready());
}

// A main server played by the test, on a thread of its own: it takes one
// link at a time and answers each request with what `answer` returns for it,
// or closes the link, refusing it, when that is nothing.
class fake_main_t {
public:
    struct request_t {
        application::message_header_t header;
        std::string name;
    };
    using answer_t = std::function<std::optional<std::string>(const request_t&)>;

    explicit fake_main_t(answer_t answer) : answer(std::move(answer)) {
        const auto socket = zyl::test::listen_on_loopback();
        listener = socket.fd;
        listen_port = socket.port;
        thread = std::thread([this] { serve(); });
    }
    ~fake_main_t() {
        done = true;
        thread.join();
        ::close(listener);
    }

    int port() const { return listen_port; }
    // When each link was taken, and when each refused one was closed.
    std::vector<steady::time_point> accepted() {
        std::lock_guard lock(mutex);
        return accept_times;
    }
    std::vector<steady::time_point> refused() {
        std::lock_guard lock(mutex);
        return refuse_times;
    }

private:
    void serve() {
        while (!done) {
            pollfd p{listener, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            const int link = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (link < 0) continue;
            {
                std::lock_guard lock(mutex);
                accept_times.push_back(steady::now());
            }
            serve_link(link);
            ::close(link);
        }
    }

    void serve_link(int link) {
        request_t request;
        while (!done && read_request(link, request)) {
            const auto body = answer(request);
            if (!body) {
                std::lock_guard lock(mutex);
                refuse_times.push_back(steady::now());
                return;
            }
            request.header.answer = true;
            const std::string packet = zyl::test::encode_packet(request.header, *body);
            ::send(link, packet.data(), packet.size(), MSG_NOSIGNAL);
        }
    }

    // False once the link ended or the test is over.
    bool read_request(int link, request_t& request) {
        std::string raw;
        while (!done) {
            if (raw.size() >= application::header_size) {
                application::parse_message_header(request.header, raw.data());
                if (raw.size() >= application::header_size + request.header.size) break;
            }
            pollfd p{link, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            char chunk[4096];
            const ssize_t n = ::recv(link, chunk, sizeof chunk, 0);
            if (n <= 0) return false;
            raw.append(chunk, static_cast<size_t>(n));
        }
        if (done) return false;
        boost::property_tree::ptree body = json(raw.substr(application::header_size));
        request.name = body.get<std::string>("name", "");
        return true;
    }

    answer_t answer;
    int listener = -1;
    int listen_port = 0;
    std::atomic<bool> done{false};
    std::mutex mutex;
    std::vector<steady::time_point> accept_times;
    std::vector<steady::time_point> refuse_times;
    std::thread thread;
};

// What a main server answers to a secondary's handshake.
std::string handshake_answer(const fake_main_t::request_t& request, int main_port, int s1_port) {
    const std::string s1 = std::to_string(s1_port);
    if (request.name == "initiaize_zylserver_get_port")
        return R"({"name":"initiaize_zylserver_get_port","port":")" + s1 + R"(","address":"127.0.0.1"})";
    if (request.name == "zylserver_get_environment")
        return R"({"servers":[{"name":"main","address":"127.0.0.1","port":")" + std::to_string(main_port) +
               R"("},{"name":"s1","address":"127.0.0.1","port":")" + s1 + R"("}]})";
    return R"({"name":")" + request.name + R"("})";
}

// The secondary server "s1" of a cluster whose main server the test plays.
struct secondary_t {
    explicit secondary_t(int main_port, std::chrono::milliseconds handshake_limit = 10s)
        : member("s1", {{"main", "127.0.0.1", main_port}}) {
        member.bus->set_handshake_answer_limit(handshake_limit);
        // Its start-up waits for a link back the test's main server never
        // makes; it ends with the bus.
        start = std::async(std::launch::async, [this] {
            try {
                member.bus->run();
            } catch (const std::exception&) {
            }
        });
    }
    // The start-up gives up, and the bus stops, before the start-up is
    // waited for.
    ~secondary_t() {
        member.host.stop = true;
        member.bus->stop();
    }

    application::event_server_t::client_ptr link_to_main() { return member.link(link_kind_t::outgoing, "main"); }

    member_t member;
    std::future<void> start;
};

// A refused connection request is how two servers that meet learn each
// other's token: the next request follows about 100 ms after the refusal,
// every time, not after the second that other failures wait.
TEST(OutgoingLink, ARefusedConnectionRequestIsRetriedAfterAboutATenthOfASecond) {
    const int s1_port = zyl::test::unused_port();
    std::atomic<int> main_port{0};
    fake_main_t main([&](const fake_main_t::request_t& request) -> std::optional<std::string> {
        if (request.name == "zylserver_initiaize_connection") return std::nullopt;
        return handshake_answer(request, main_port, s1_port);
    });
    main_port = main.port();
    secondary_t s1(main.port());

    constexpr size_t refusals = 5;
    ASSERT_TRUE(zyl::test::wait_until([&] { return main.accepted().size() > refusals; }, 30s));
    const auto accepted = main.accepted();
    const auto refused = main.refused();
    ASSERT_GE(refused.size(), refusals);
    for (size_t i = 0; i < refusals; ++i) {
        const auto gap = std::chrono::duration_cast<std::chrono::milliseconds>(accepted[i + 1] - refused[i]);
        SCOPED_TRACE("after refusal " + std::to_string(i + 1));
        EXPECT_GE(gap, 95ms);
        // Every other attempt waits 1000 ms; this leaves room for a slow
        // machine.
        EXPECT_LT(gap, 700ms);
    }
}

// The answer to a handshake request and its time-out can be due in the same
// turn of the bus thread (here the thread is held up past the time-out while
// the answer arrives): the answer counts, and the link it completes stands.
TEST(OutgoingLink, ATimeOutRacingTheAnswerNeverClosesTheNewLink) {
    const int s1_port = zyl::test::unused_port();
    std::atomic<int> main_port{0};
    std::atomic<application::event_server_t*> s1_bus{nullptr};
    constexpr auto limit = 300ms;
    fake_main_t main([&](const fake_main_t::request_t& request) -> std::optional<std::string> {
        if (request.name == "zylserver_initiaize_connection") {
            // Hold the bus thread past the time-out, and answer meanwhile.
            std::promise<void> holding;
            auto held = holding.get_future();
            boost::asio::post(s1_bus.load()->context(), [&holding, limit] {
                holding.set_value();
                std::this_thread::sleep_for(limit * 2);
            });
            held.wait();
        }
        return handshake_answer(request, main_port, s1_port);
    });
    main_port = main.port();
    // Its first attempt waits a second: long enough to publish the bus.
    secondary_t s1(main.port(), limit);
    s1_bus = s1.member.bus.get();

    ASSERT_TRUE(zyl::test::wait_until(
        [&] {
            auto link = s1.link_to_main();
            return link && link->is_ready();
        },
        20s));
    const auto link = s1.link_to_main();
    // Any time-out still on its way has long fired by now.
    std::this_thread::sleep_for(limit * 3);
    EXPECT_EQ(s1.link_to_main(), link);
    EXPECT_TRUE(link->is_ready());
    EXPECT_EQ(main.accepted().size(), 1u);
}

// A sequential delivery waits on its origin's link for each destination's
// answer. A destination lost after the origin's own link went must still
// wake it: the rest of the destinations get the message, the answer goes
// out (to nobody), and the cluster lock it held on the main server is free.
TEST_F(two_servers_t, ASequenceGoesOnWhenADestinationIsLostAfterItsOrigin) {
    s1.host.add_slot("app", 0);
    s1.host.add_slot("svc", 0);
    s1.host.add_slot("svc", 2);
    main.host.add_slot("app", 0);
    start_both();

    bus_client_t origin(s1.control_port), lost(s1.control_port), last(s1.control_port);
    origin.handshake("app", 0, "s1");
    lost.handshake("svc", 0, "s1");
    last.handshake("svc", 2, "s1");
    send_options_t locked;
    locked.handler = "svc";
    locked.server = "s1";
    locked.lock_mode = 4;
    origin.send(R"({"name":"work","_zylLockKey":"k","_zylLockId":"s1-work"})", locked);
    auto first = lost.read(10s);
    ASSERT_TRUE(first) << "the first destination never got the message";

    origin.close();
    ASSERT_TRUE(zyl::test::wait_until(
        [&] {
            return !s1.bus->find_client(process_address_t{link_kind_t::worker, "app", 0, "s1"});
        },
        10s));
    lost.close();

    auto second = last.read(10s);
    ASSERT_TRUE(second) << "the sequence did not go on to the next destination";
    EXPECT_EQ(second->json().get<std::string>("name"), "work");
    last.answer(*second, R"({"name":"work"})");

    // The cluster lock is given back: a worker of the main server takes it.
    bus_client_t other(main.control_port);
    other.handshake("app", 0, "main");
    send_options_t same_lock = locked;
    same_lock.handler = "";
    same_lock.server = "main";
    const auto id = other.send(R"({"name":"work","_zylLockKey":"k","_zylLockId":"main-work"})", same_lock);
    EXPECT_TRUE(other.read_answer(id, 10s)) << "the cluster lock stayed held";
    EXPECT_TRUE(
        zyl::test::wait_until([&] { return s1.bus->pending_count() == 0 && main.bus->pending_count() == 0; }, 10s));
}

}  // namespace
