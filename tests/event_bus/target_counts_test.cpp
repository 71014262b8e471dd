#include "bus_fixture.h"
#include "test_support.h"

#include "event_bus/events_pause.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>

namespace {

using namespace std::chrono_literals;
using application::message_header_t;
using zyl::test::bus_client_t;
using zyl::test::packet_t;
using zyl::test::running_bus_t;
using zyl::test::send_options_t;

// A bus with three test workers: "api" #0 and #2 send, "target" #0 receives.
class TargetCounts : public ::testing::Test {
public:
    void SetUp() override {
        for (auto [handler, index] : {std::pair<const char*, int>{"api", 0}, {"api", 2}, {"target", 0}}) {
            bus.host.add_slot(handler, index);
            auto client = std::make_unique<bus_client_t>(bus.port());
            client->handshake(handler, index);
            workers[std::string(handler) + "/" + std::to_string(index)] = std::move(client);
        }
    }

    bus_client_t& holder() { return *workers["api/0"]; }
    bus_client_t& sender() { return *workers["api/2"]; }
    bus_client_t& target() { return *workers["target/0"]; }

    static send_options_t to_target(bool blocking, int lock_mode) {
        send_options_t o;
        o.handler = "target";
        o.blocking = blocking;
        o.lock_mode = lock_mode;
        return o;
    }

    // Answered at once (no worker takes it), and only after the bus has
    // taken everything the link sent before as far as it goes without
    // waiting for a peer.
    static void round_trip(bus_client_t& link) {
        send_options_t nobody;
        nobody.handler = "nobody";
        ASSERT_TRUE(link.read_answer(link.send(R"({"name":"sync"})", nobody)));
    }

    // Nothing is counted on the target any more, and nothing more is given
    // back after that (a second give-back would go below 0).
    void expect_all_given_back() {
        EXPECT_TRUE(zyl::test::wait_until(
            [&] { return bus.host.in_flight("target", 0) == 0 && bus.host.blocking_in_flight("target", 0) == 0; }, 5s))
            << bus.host.in_flight("target", 0) << " " << bus.host.blocking_in_flight("target", 0);
        round_trip(holder());
        EXPECT_EQ(bus.host.in_flight("target", 0), 0);
        EXPECT_EQ(bus.host.blocking_in_flight("target", 0), 0);
    }

    running_bus_t bus;
    std::map<std::string, std::unique_ptr<bus_client_t>> workers;
};

struct waiting_end_t {
    const char* name;
    // Ends the blocking event `id` of the sender, which waits for the lock
    // that the holder's message `held` (now at the target) has.
    std::function<void(TargetCounts&, const packet_t& held, const std::string& id)> end;
};

void PrintTo(const waiting_end_t& c, std::ostream* out) { *out << c.name; }

class TargetCountsOfAWaitingEvent : public TargetCounts, public ::testing::WithParamInterface<waiting_end_t> {};

// The event is counted before it waits for its lock, so a process switch
// sees it; whichever way it ends, its counts go back once.
TEST_P(TargetCountsOfAWaitingEvent, AreTakenBeforeTheWaitAndGivenBackOnce) {
    holder().send(R"({"name":"ev","_zylLockKey":"k","_zylLockId":"one"})", to_target(false, 2));
    auto held = target().read();
    ASSERT_TRUE(held);
    auto id = sender().send(R"({"name":"ev","_zylLockKey":"k","_zylLockId":"two"})", to_target(true, 2));
    round_trip(sender());
    EXPECT_EQ(bus.host.blocking_in_flight("target", 0), 1);
    EXPECT_EQ(bus.host.in_flight("target", 0), 2);

    GetParam().end(*this, *held, id);
    expect_all_given_back();
}

INSTANTIATE_TEST_SUITE_P(
    Ends, TargetCountsOfAWaitingEvent,
    ::testing::Values(waiting_end_t{"LockGrantedAndAnswered",
                                    [](TargetCounts& t, const packet_t& held, const std::string& id) {
                                        t.target().answer(held, "{}");
                                        auto delivered = t.target().read();
                                        ASSERT_TRUE(delivered);
                                        EXPECT_EQ(delivered->header.id, id);
                                        t.target().answer(*delivered, "{}");
                                        ASSERT_TRUE(t.sender().read_answer(id));
                                    }},
                      waiting_end_t{"SenderLostWhileWaiting",
                                    [](TargetCounts& t, const packet_t& held, const std::string&) {
                                        // The lock is refused; the error answer finds no link.
                                        t.sender().close();
                                        EXPECT_TRUE(zyl::test::wait_until(
                                            [&] { return t.bus.host.blocking_in_flight("target", 0) == 0; }, 5s));
                                        t.target().answer(held, "{}");
                                        EXPECT_FALSE(t.target().read(200ms));
                                    }}),
    [](const auto& info) { return std::string(info.param.name); });

struct refusal_t {
    const char* name;
    int lock_mode;
    const char* body;
    // Sent under the id of the message that waits at the target.
    bool same_id;
    const char* error;
};

void PrintTo(const refusal_t& c, std::ostream* out) { *out << c.name; }

class TargetCountsOfARefusedEvent : public TargetCounts, public ::testing::WithParamInterface<refusal_t> {};

// A blocking event counted as it passed the pause and then refused gives
// its counts back with the refusal.
TEST_P(TargetCountsOfARefusedEvent, GoBackWithTheRefusal) {
    const auto& c = GetParam();
    auto first_id = holder().send(R"({"name":"first"})", to_target(false, 0));
    auto first = target().read();
    ASSERT_TRUE(first);

    message_header_t h;
    h.id = c.same_id ? first_id : application::make_message_id();
    h.handler = "target";
    h.process_index = -1;
    h.blocking = true;
    h.lock_mode = static_cast<application::lock_mode_t>(c.lock_mode);
    sender().send_raw(zyl::test::encode_packet(h, c.body));
    auto refusal = sender().read_answer(h.id);
    ASSERT_TRUE(refusal);
    EXPECT_TRUE(refusal->header.error);
    EXPECT_EQ(refusal->json().get<std::string>("message"), c.error);
    EXPECT_TRUE(zyl::test::wait_until([&] { return bus.host.blocking_in_flight("target", 0) == 0; }, 5s));
    EXPECT_EQ(bus.host.in_flight("target", 0), 1);

    target().answer(*first, "{}");
    ASSERT_TRUE(holder().read_answer(first_id));
    expect_all_given_back();
}

INSTANTIATE_TEST_SUITE_P(
    Refusals, TargetCountsOfARefusedEvent,
    ::testing::Values(refusal_t{"LockWithoutName", 2, R"({"_zylLockKey":"k"})", false,
                                "Invalid lock message [server: main; event_name: UNKNOW]: No such node (name)"},
                      refusal_t{"IdAlreadyPending", 0, R"({"name":"second"})", true,
                                "An event with the same id is already being processed"}),
    [](const auto& info) { return std::string(info.param.name); });

// An event held back by the pause is not counted: a switch waiting for the
// counts would wait for an event that waits for the switch. The pause goes
// with its scope, and the event is counted as it goes on.
TEST_F(TargetCounts, EventHeldBackByThePauseIsCountedOnlyAfterIt) {
    std::string id;
    {
        application::events_pause_t pause(*bus.bus);
        id = sender().send(R"({"name":"held"})", to_target(true, 0));
        round_trip(sender());
        EXPECT_EQ(bus.host.blocking_in_flight("target", 0), 0);
        EXPECT_EQ(bus.host.in_flight("target", 0), 0);
    }
    auto delivered = target().read();
    ASSERT_TRUE(delivered);
    EXPECT_EQ(delivered->header.id, id);
    EXPECT_EQ(bus.host.blocking_in_flight("target", 0), 1);
    target().answer(*delivered, "{}");
    ASSERT_TRUE(sender().read_answer(id));
    expect_all_given_back();
}

}  // namespace
