// The bus's two listeners when admitting one link fails, when a listener
// fails once it listens, and when strangers leave the cluster port without
// their handshake again and again.
#include "bus_fixture.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <new>
#include <string>

namespace {

using application::link_kind_t;
using namespace std::chrono_literals;
using zyl::test::count_in;
using zyl::test::held_connections_t;
using zyl::test::log_capture_t;

// The main server of a cluster whose other server never comes: it listens on
// its control port and on its cluster port.
class listening_bus_t {
public:
    // `fault` is the bus's admission fault (see event_server_t).
    explicit listening_bus_t(std::function<void(link_kind_t)> fault = {}) {
        bus = zyl::test::start_bus(host, control_port, [&](application::event_server_t& starting) {
            cluster_port = zyl::test::unused_port();
            host.bus.servers = {{"main", "127.0.0.1", cluster_port}, {"ghost", "127.0.0.1", zyl::test::unused_port()}};
            starting.set_admission_fault(fault);
        });
    }
    ~listening_bus_t() { bus->stop(); }

    int port_for(link_kind_t kind) const { return kind == link_kind_t::incoming ? cluster_port : control_port; }

    zyl::test::fake_host_t host;
    int control_port = 0;
    int cluster_port = 0;
    std::shared_ptr<application::event_server_t> bus;
};

// Admitting the first link fails (as when memory runs short): that link is
// closed, the failure said, its place on the cluster port given back, and
// the next link is taken.
TEST(Listeners, ALinkThatCannotBeAdmittedIsClosedAndTheNextIsTaken) {
    for (const link_kind_t kind : {link_kind_t::worker, link_kind_t::incoming}) {
        const bool cluster = kind == link_kind_t::incoming;
        SCOPED_TRACE(cluster ? "cluster port" : "control port");
        log_capture_t log;
        std::atomic<int> admitted{0};
        listening_bus_t server([&](link_kind_t admitting) {
            if (admitting == kind && admitted++ == 0) throw std::bad_alloc();
        });
        const int port = server.port_for(kind);

        held_connections_t first(port, 1);
        ASSERT_TRUE(zyl::test::wait_until([&] { return first.closed_by_server() == 1; }, 30s));
        EXPECT_EQ(count_in(log.text(), "Server control accept error: std::bad_alloc"), 1u) << log.text();
        EXPECT_EQ(server.bus->links_awaiting_handshake(), 0u);

        if (cluster) {
            held_connections_t next(port, 1);
            EXPECT_TRUE(zyl::test::wait_until([&] { return server.bus->links_awaiting_handshake() == 1; }, 30s));
            next.close_all();
            EXPECT_TRUE(zyl::test::wait_until([&] { return server.bus->links_awaiting_handshake() == 0; }, 30s));
        } else {
            zyl::test::bus_client_t worker(port);
            auto answer = worker.handshake("api", 0);
            EXPECT_FALSE(answer.header.error) << answer.body();
            EXPECT_TRUE(zyl::test::wait_until(
                [&] {
                    return server.bus->find_client({link_kind_t::worker, "api", 0, "main"}) != nullptr;
                },
                30s));
        }
        EXPECT_FALSE(server.host.stop_requested());
    }
}

// A failure that admitting a link does not handle ends the listener: that
// is said, and the server stops, as after a failed accept.
TEST(Listeners, AListenerThatFailsOnceItListensStopsTheServer) {
    struct not_a_standard_failure {};
    for (const link_kind_t kind : {link_kind_t::worker, link_kind_t::incoming}) {
        SCOPED_TRACE(kind == link_kind_t::incoming ? "cluster port" : "control port");
        log_capture_t log;
        listening_bus_t server([&](link_kind_t admitting) {
            if (admitting == kind) throw not_a_standard_failure{};
        });
        held_connections_t link(server.port_for(kind), 1);
        EXPECT_TRUE(zyl::test::wait_until([&] { return server.host.stop_requested(); }, 30s));
        EXPECT_TRUE(log.wait_for("Server control accept error: Unknow error", 30s)) << log.text();
        EXPECT_EQ(count_in(log.text(), "Server control accept error"), 1u) << log.text();
    }
}

// Two links left without their handshake give a line each. Of many more in
// the same minute only the first ten lines of the minute are said in full;
// the rest are said as one count when the minute is over.
TEST(Listeners, LinksClosedForWantOfTheirHandshakeAreCountedPastTenAMinute) {
    const std::string line = "Incomming connection system messages has not had time to connect in 10 seconds";
    log_capture_t log;
    listening_bus_t server;

    held_connections_t few(server.cluster_port, 2);
    ASSERT_TRUE(zyl::test::wait_until([&] { return few.closed_by_server() == 2; }, 60s));
    EXPECT_EQ(count_in(log.text(), line), 2u) << log.text();

    held_connections_t many(server.cluster_port, 28);
    ASSERT_TRUE(zyl::test::wait_until([&] { return many.closed_by_server() == 28; }, 60s));
    EXPECT_EQ(count_in(log.text(), line), 10u) << log.text();
    // The minute began with the first line, about ten seconds after the
    // first links came.
    EXPECT_TRUE(log.wait_for("20 more incomming connections were closed in the last minute", 120s)) << log.text();
    EXPECT_EQ(count_in(log.text(), "incomming connections were closed in the last minute"), 1u) << log.text();
    EXPECT_EQ(count_in(log.text(), line), 10u) << log.text();
}

}  // namespace
