/*
 * Tests one event server running alone through running_bus_t: worker handshakes, first messages
 * that are not handshakes, stray answers, lost links, start-up failures, a second link under a
 * live identity, and stop with work in flight. Each test plays workers through bus_client_t over
 * loopback. It checks the outcome through the bus's own lookups, its pending count and captured
 * log lines. Where a test must show that something did not happen, bus_caught_up posts a marker to
 * the bus thread and waits for it, so everything queued earlier has run.
 */
#include "bus_fixture.h"
#include "test_support.h"

#include "support/socket.h"

#include <boost/asio/post.hpp>
#include <boost/property_tree/json_parser.hpp>
#include <gtest/gtest.h>

#include <future>
#include <thread>

namespace {

using application::link_kind_t;

using namespace std::chrono_literals;
using zyl::test::bus_client_t;
using zyl::test::log_capture_t;
using zyl::test::running_bus_t;
using zyl::test::send_options_t;

// True once the bus thread has run everything queued for it before the call.
bool bus_caught_up(application::event_server_t& bus) {
    // The promise is shared so the posted handler still owns it if the wait gives up after 30 s
    // and this frame is gone.
    auto reached = std::make_shared<std::promise<void>>();
    auto future = reached->get_future();
    boost::asio::post(bus.context(), [reached] { reached->set_value(); });
    return future.wait_for(30s) == std::future_status::ready;
}

// The handshake is built by hand, with process_index as the JSON string "2"; the link is then
// found under the numeric index 2.
TEST(EventServer, WorkerHandshakeIsAnsweredAndRegistersTheLink) {
    running_bus_t bus;
    bus_client_t worker(bus.port());
    send_options_t options;
    options.system = true;
    auto id = worker.send(
        R"({"name":"zylserver_initiaize_connection","handler":"api","process_index":"2","server":"main"})", options);
    auto answer = worker.read_answer(id);
    ASSERT_TRUE(answer);
    EXPECT_TRUE(answer->header.answer);
    EXPECT_FALSE(answer->header.error);
    EXPECT_EQ(answer->json().get<std::string>("name"), "zylserver_initiaize_connection");
    auto link = bus.bus->find_client({link_kind_t::worker, "api", 2, "main"});
    ASSERT_TRUE(link);
    EXPECT_TRUE(link->is_ready());
}

TEST(EventServer, FirstMessagesThatAreNotAHandshakeCloseTheLink) {
    struct case_t {
        std::string packet_body;
        size_t extra_payload;
        const char* text;
    };
    // The last case pads "{}" with 9923 spaces, making a 9925-byte body.
    const case_t cases[] = {
        {R"({"name":"zyl_check_ready"})", 0, "An invalid message receive during connection initialization"},
        {R"({"name":"zylserver_get_environment"})", 0, "An invalid message receive during connection initialization"},
        {"not json", 0, "Incorrect format inner message during connection initialization"},
        {"{}", 9925 - 2, "Message size exceeded during connection initialization"},
    };
    // A fresh bus and log per case, so one case's close or log line cannot be taken for another's.
    for (const auto& c : cases) {
        running_bus_t bus;
        log_capture_t log;
        bus_client_t stranger(bus.port());
        std::string body = c.packet_body + std::string(c.extra_payload, ' ');
        stranger.send(body);
        EXPECT_TRUE(stranger.wait_closed()) << c.text << log.text();
        // The expected line carries the case's text; the doubled space before IP is matched as it
        // stands.
        std::string line = std::string("Event reader error: ") + c.text + " [inner connection;  IP: 127.0.0.1]";
        EXPECT_TRUE(log.wait_for(line, 15s)) << log.text();
    }
}

TEST(EventServer, AnswerWithUnknownIdOnAReadyLinkIsLoggedAndTheLinkStays) {
    running_bus_t bus;
    bus_client_t worker(bus.port());
    worker.handshake("api", 0);
    log_capture_t log;
    zyl::test::packet_t fake;
    // An id, 18 'z' characters, that no request was sent with.
    fake.header.id = std::string(18, 'z');
    worker.answer(fake, "{}");
    ASSERT_TRUE(log.wait_for(std::string("Event not found: ") + std::string(18, 'z') + " Process index: 0", 15s));
    // A close would have come with the line, before the bus thread gets to
    // what is posted now.
    ASSERT_TRUE(bus_caught_up(*bus.bus));
    EXPECT_FALSE(worker.wait_closed(300ms));
    EXPECT_TRUE(bus.bus->find_client({link_kind_t::worker, "api", 0, "main"}));
}

TEST(EventServer, LostLinkAnswersWaitingRequestsWithConnectionBroken) {
    running_bus_t bus;
    bus_client_t worker(bus.port());
    worker.handshake("api", 0);
    // send_message blocks, so it runs on another thread while the test plays the worker; the
    // outcome comes back as "answered" or the exception's text.
    auto result = std::async(std::launch::async, [&] {
        boost::property_tree::ptree request;
        request.put("name", "zyl_check_ready");
        try {
            bus.bus->send_message(request, "api", 0, 30);
            return std::string("answered");
        } catch (const std::exception& e) {
            return std::string(e.what());
        }
    });
    auto request = worker.read();
    ASSERT_TRUE(request);
    EXPECT_EQ(request->json().get<std::string>("name"), "zyl_check_ready");
    // Closing without answering leaves the request waiting; the bus must fail it with "Connection
    // broken" and drop it from pending.
    worker.close();
    ASSERT_EQ(result.wait_for(15s), std::future_status::ready);
    EXPECT_EQ(result.get(), "Connection broken");
    EXPECT_EQ(bus.bus->pending_count(), 0u);
    // Removal of the registration is polled for, as it may come after the request is failed.
    EXPECT_TRUE(zyl::test::wait_until(
        [&] {
            return !bus.bus->find_client({link_kind_t::worker, "api", 0, "main"});
        },
        15s));
}

TEST(EventServer, ControlPortInUseFailsStart) {
    // Port 0 lets the system pick a free port; holder keeps listening on it so the bus's own
    // listen there fails.
    std::unique_ptr<zyl::net::socket_t> holder(zyl::net::make_socket("127.0.0.1", 0));
    holder->bind();
    holder->listen(1);
    zyl::test::fake_host_t host(holder->get_port());
    application::event_server_t bus(&host, holder->get_port());
    try {
        bus.run();
        FAIL() << "run succeeded";
    } catch (const std::runtime_error& e) {
        // rfind at position 0 checks that the message starts with this prefix; what follows is not
        // compared.
        EXPECT_EQ(std::string(e.what()).rfind("Error listening on local meessage port: ", 0), 0u) << e.what();
    }
}

TEST(EventServer, ServerWithoutItsOwnEntryFailsStart) {
    zyl::test::fake_host_t host(zyl::test::unused_port());
    // Renames the first configured server, which the expected error ties to the bus finding no
    // entry of its own.
    host.bus.servers[0].name = "other";
    application::event_server_t bus(&host, host.control_port);
    // The inner catch checks the text and rethrows, so EXPECT_THROW still sees the runtime_error.
    EXPECT_THROW(
        {
            try {
                bus.run();
            } catch (const std::runtime_error& e) {
                EXPECT_STREQ(e.what(), "Can't find a self externall event server connection info in config files");
                throw;
            }
        },
        std::runtime_error);
}

TEST(EventServer, NewLinkUnderALiveIdentityClosesTheOldOne) {
    running_bus_t bus;
    bus_client_t first(bus.port());
    first.handshake("api", 4);
    auto old_link = bus.bus->find_client({link_kind_t::worker, "api", 4, "main"});
    bus_client_t second(bus.port());
    // A second handshake under api/4 while the first link is up; the bus must close the first
    // link.
    second.handshake("api", 4);
    EXPECT_TRUE(first.wait_closed());
    auto link = bus.bus->find_client({link_kind_t::worker, "api", 4, "main"});
    ASSERT_TRUE(link);
    EXPECT_NE(link, old_link);
    // The old link's end does not take the new registration with it. Its
    // reader learnt of the close when the link was closed, before the bus
    // thread gets to what is posted now.
    ASSERT_TRUE(bus_caught_up(*bus.bus));
    // Posted again, so anything the first round queued on the bus thread has run too before the
    // lookup.
    ASSERT_TRUE(bus_caught_up(*bus.bus));
    EXPECT_EQ(bus.bus->find_client({link_kind_t::worker, "api", 4, "main"}), link);
}

TEST(EventServer, StopWithLinksAndRequestsInFlightIsClean) {
    // Held in a unique_ptr so the bus can be destroyed by reset while the worker clients still
    // live.
    auto bus = std::make_unique<running_bus_t>();
    std::vector<std::unique_ptr<bus_client_t>> workers;
    for (int i = 0; i < 3; ++i) {
        workers.push_back(std::make_unique<bus_client_t>(bus->port()));
        workers.back()->handshake("api", i);
    }
    auto waiting = std::async(std::launch::async, [&] {
        boost::property_tree::ptree request;
        request.put("name", "never_answered");
        try {
            bus->bus->send_message(request, "api", 1, 30);
            return std::string("answered");
        } catch (const std::exception& e) {
            return std::string(e.what());
        }
    });
    // Worker 1 reading the request shows it is in flight before stop is called.
    ASSERT_TRUE(workers[1]->read());
    bus->bus->stop();
    // Without the stop the request would wait its 30 s.
    ASSERT_EQ(waiting.wait_for(15s), std::future_status::ready);
    EXPECT_EQ(waiting.get(), "The event server is stopping");
    bus.reset();
    // Destroying the bus must have closed every worker link.
    for (auto& w : workers) EXPECT_TRUE(w->wait_closed());
}

}  // namespace
