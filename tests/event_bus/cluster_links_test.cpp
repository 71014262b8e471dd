// Two event servers in one process, linked as a main and a secondary server
// over 127.0.0.1: the start-up of their links, the server list the main
// server hands out, and a link that drops while the one back stays.
#include "bus_fixture.h"
#include "event_bus/server_list.h"

#include "test_support.h"

#include <boost/asio/post.hpp>
#include <boost/property_tree/json_parser.hpp>

#include <gtest/gtest.h>

#include <future>
#include <sstream>

namespace {

using application::link_kind_t;

using namespace std::chrono_literals;
using application::process_address_t;
using zyl::test::fake_host_t;
using zyl::test::log_capture_t;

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
                    if (!link || !link->peer_ready) return false;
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
            return link && link != old_link && link->peer_ready;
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

}  // namespace
