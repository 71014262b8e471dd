/*
 * Checks how the bus routes and locks messages. The first part runs the pure decision functions
 * plan_route, takes_lock, lock_scope_of and lock_handler over tables of cases. The second part
 * sends real packets through a running_bus_t between test clients that handshake as workers of
 * named handlers. Those tests cover: a message fanned out to every worker of a handler with the
 * answers merged; sequential delivery through the workers in turn; error answers; lost and forged
 * answers; duplicate ids; synchronous calls from another thread; lock contention; pausing blocking
 * events; and system messages that workers send.
 */
#include "bus_fixture.h"
#include "test_support.h"

#include "event_bus/routing.h"

#include <boost/property_tree/json_parser.hpp>
#include <gtest/gtest.h>

#include <future>
#include <thread>

namespace {

using application::link_kind_t;

using namespace std::chrono_literals;
using application::message_header_t;
using application::process_address_t;
using zyl::test::bus_client_t;
using zyl::test::log_capture_t;
using zyl::test::make_block;
using zyl::test::packet_t;
using zyl::test::running_bus_t;
using zyl::test::send_options_t;

// ---- routing and locking decisions -------------------------------------------------

TEST(RoutePlan, DecisionsByHeaderAndLinkKind) {
    // Each case holds the inputs (system, link kind, target server, blocking, include_inactive,
    // lock counter) and then the expected plan fields.
    struct case_t {
        const char* what;
        bool system;
        link_kind_t type;
        const char* server;
        bool blocking, include_inactive;
        uint16_t lock_counter;
        bool local, remote, only_active;
        int sender_index;
    };
    // For plain worker messages, sender_index is the sender's index 5. It is -1 for blocking and
    // locked messages, whose names say they reach the sender, and for peer and outgoing links.
    const case_t cases[] = {
        {"system message goes nowhere", true, link_kind_t::worker, "", false, false, 0, false, false, false, 5},
        {"worker, any server", false, link_kind_t::worker, "", false, false, 0, true, true, false, 5},
        {"worker, this server", false, link_kind_t::worker, "main", false, false, 0, true, false, false, 5},
        {"worker, other server", false, link_kind_t::worker, "peer", false, false, 0, false, true, false, 5},
        {"peer link never forwards", false, link_kind_t::incoming, "", false, false, 0, true, false, false, -1},
        {"peer link naming a third server", false, link_kind_t::incoming, "third", false, false, 0, false, false, false, -1},
        {"outgoing link", false, link_kind_t::outgoing, "", false, false, 0, true, false, false, -1},
        {"blocking reaches the sender, active only", false, link_kind_t::worker, "", true, false, 0, true, true, true, -1},
        {"blocking including inactive", false, link_kind_t::worker, "", true, true, 0, true, true, false, -1},
        {"locked message reaches the sender", false, link_kind_t::worker, "", false, false, 2, true, true, false, -1},
    };
    // "main" is passed as this server's name. So a header naming main plans local delivery only,
    // and one naming peer plans remote delivery only.
    const process_address_t sender{link_kind_t::worker, "api", 5, "main"};
    for (const auto& c : cases) {
        message_header_t h;
        h.system = c.system;
        h.server = c.server;
        h.blocking = c.blocking;
        h.include_inactive = c.include_inactive;
        h.lock_counter = c.lock_counter;
        auto plan = application::plan_route(h, c.type, sender, "main");
        EXPECT_EQ(plan.for_local, c.local) << c.what;
        EXPECT_EQ(plan.for_remote, c.remote) << c.what;
        EXPECT_EQ(plan.only_active, c.only_active) << c.what;
        EXPECT_EQ(plan.sender_index, c.sender_index) << c.what;
    }
}

TEST(LockPlan, ModeAndLinkKindGiveTableHandlerOrNoLock) {
    const process_address_t origin{link_kind_t::worker, "api", 0, "main"};
    struct case_t {
        int mode;
        bool worker, incoming, outgoing;  // takes a lock from each link kind
        int table_main, table_secondary;
        const char* handler;
    };
    // Mode 0 takes no lock. Modes 1 and 2 take locks from workers and incoming links in table 0.
    // Modes 3 and 4 take them from workers only, in table 1 on the main server or table 2
    // elsewhere. Modes 5 to 7 take them from workers in table 0 with an empty handler. Modes 1 and
    // 3 use the origin's handler "api".
    const case_t cases[] = {
        {0, false, false, false, 0, 0, ""},   {1, true, true, false, 0, 0, "api"}, {2, true, true, false, 0, 0, ""},
        {3, true, false, false, 1, 2, "api"}, {4, true, false, false, 1, 2, ""},   {5, true, false, false, 0, 0, ""},
        {6, true, false, false, 0, 0, ""},    {7, true, false, false, 0, 0, ""},
    };
    for (const auto& c : cases) {
        const auto mode = application::lock_mode_t{static_cast<std::uint8_t>(c.mode)};
        EXPECT_EQ(application::takes_lock(link_kind_t::worker, mode), c.worker) << c.mode;
        EXPECT_EQ(application::takes_lock(link_kind_t::incoming, mode), c.incoming) << c.mode;
        EXPECT_EQ(application::takes_lock(link_kind_t::outgoing, mode), c.outgoing) << c.mode;
        // Tables by number: 0 this server's, 1 the cluster's, 2 forwarded.
        EXPECT_EQ(static_cast<int>(application::lock_scope_of(mode, true)), c.table_main) << c.mode;
        EXPECT_EQ(static_cast<int>(application::lock_scope_of(mode, false)), c.table_secondary) << c.mode;
        EXPECT_EQ(application::lock_handler(mode, origin), c.handler) << c.mode;
    }
}

// ---- messages through a running bus -------------------------------------------------

// A bus with workers of two handlers connected as test clients.
class Messaging : public ::testing::Test {
protected:
    running_bus_t bus;
    // The map owns each client, so the references that worker() returns stay valid for the whole
    // test.
    std::map<std::string, std::unique_ptr<bus_client_t>> workers;

    // The slot is added to the fake host with its active flag before the client connects and
    // handshakes under that handler and index.
    bus_client_t& worker(const std::string& handler, int index, bool active = true) {
        auto key = handler + "/" + std::to_string(index);
        bus.host.add_slot(handler, index, active);
        auto client = std::make_unique<bus_client_t>(bus.port());
        client->handshake(handler, index);
        auto& ref = *client;
        workers[key] = std::move(client);
        return ref;
    }

    static send_options_t to(const std::string& handler, bool sequential = false) {
        send_options_t o;
        o.handler = handler;
        o.sequential = sequential;
        return o;
    }

    // send_message blocks until the answer and writes it back into the same tree, which is then
    // turned into compact JSON. Any exception comes back as "error: " plus its text. timeout is in
    // seconds, so a timeout of 1 takes at least one second.
    std::string call_sync(const std::string& handler, int index, const std::string& body, int timeout) {
        boost::property_tree::ptree tree;
        std::istringstream in(body);
        boost::property_tree::read_json(in, tree);
        try {
            bus.bus->send_message(tree, handler, index, timeout);
            std::ostringstream out;
            boost::property_tree::write_json(out, tree, false);
            return out.str();
        } catch (const std::exception& e) {
            return std::string("error: ") + e.what();
        }
    }
};

// Both api workers get the message. The blocks of the answers are joined in the order the answers
// arrive: b's block first, then a's two blocks. The JSON body of an answer does not appear in the
// merged payload.
TEST_F(Messaging, ParallelAnswerCollectsBlocksInArrivalOrder) {
    auto& sender = worker("src", 0);
    auto& a = worker("api", 0);
    auto& b = worker("api", 2);
    auto id = sender.send(R"({"name":"sum"})", to("api"));
    auto at_a = a.read();
    auto at_b = b.read();
    ASSERT_TRUE(at_a && at_b);
    EXPECT_EQ(at_a->json().get<std::string>("name"), "sum");
    EXPECT_EQ(bus.host.in_flight("api", 0), 1);
    b.answer(*at_b, "{\"ignored\":\"x\"}", false, make_block("from-b"));
    a.answer(*at_a, "{}", false, make_block("from-a") + make_block("again"));
    auto answer = sender.read_answer(id);
    ASSERT_TRUE(answer);
    EXPECT_TRUE(answer->header.answer);
    EXPECT_TRUE(answer->header.has_blocks);
    // The payload is everything after the 76-byte header.
    std::string payload(answer->data.begin() + 76, answer->data.end());
    EXPECT_EQ(payload, make_block("from-b") + make_block("from-a") + make_block("again"));
    EXPECT_TRUE(zyl::test::wait_until([&] { return bus.host.in_flight("api", 0) == 0; }, 2s));
    EXPECT_EQ(bus.host.in_flight("api", 2), 0);
}

// a answers with an error first. The sender gets that error message even though b later answers
// normally with a block.
TEST_F(Messaging, AnErrorAnswerWins) {
    auto& sender = worker("src", 0);
    auto& a = worker("api", 0);
    auto& b = worker("api", 2);
    auto id = sender.send(R"({"name":"op"})", to("api"));
    auto at_a = a.read();
    auto at_b = b.read();
    ASSERT_TRUE(at_a && at_b);
    a.answer(*at_a, R"({"message":"broken here"})", true);
    b.answer(*at_b, "{}", false, make_block("late"));
    auto answer = sender.read_answer(id);
    ASSERT_TRUE(answer);
    EXPECT_TRUE(answer->header.error);
    EXPECT_EQ(answer->json().get<std::string>("message"), "broken here");
}

// Each worker gets the same id and the step written by the one before it. The steps run: origin,
// after-0-origin, after-2-after-0-origin, then after-4-after-2-after-0-origin in the final answer.
TEST_F(Messaging, SequentialDeliveryPassesEachAnswerOn) {
    auto& sender = worker("src", 0);
    auto& a = worker("seq", 0);
    auto& b = worker("seq", 2);
    auto& c = worker("seq", 4);
    auto id = sender.send(R"({"name":"chain","step":"origin"})", to("seq", true));
    std::string expected_step = "origin";
    for (auto* w : {&a, &b, &c}) {
        auto request = w->read();
        ASSERT_TRUE(request);
        EXPECT_EQ(request->header.id, id);
        EXPECT_FALSE(request->header.answer);
        EXPECT_EQ(request->json().get<std::string>("step"), expected_step);
        expected_step = "after-" + std::to_string(request->header.process_index) + "-" + expected_step;
        w->answer(*request, "{\"name\":\"chain\",\"step\":\"" + expected_step + "\"}");
    }
    auto answer = sender.read_answer(id);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->json().get<std::string>("step"), expected_step);
    EXPECT_FALSE(answer->header.error);
}

TEST_F(Messaging, HandlerPairAndActivityChooseTheTargets) {
    auto& sender = worker("src", 0);
    auto& active = worker("api", 0);
    auto& reserve = worker("api", 1, false);
    auto& other_pair = worker("api", 2);

    // With process_index 0 and blocking set, only the active api 0 receives the message. Neither
    // the inactive api 1 nor api 2 does.
    send_options_t pair0 = to("api");
    pair0.process_index = 0;
    pair0.blocking = true;  // active only
    auto id = sender.send(R"({"name":"p0"})", pair0);
    auto got = active.read();
    ASSERT_TRUE(got);
    EXPECT_FALSE(reserve.read(300ms));
    EXPECT_FALSE(other_pair.read(100ms));
    active.answer(*got, "{}");
    ASSERT_TRUE(sender.read_answer(id));

    // With include_inactive set, the inactive api 1 is reached as well.
    pair0.include_inactive = true;
    id = sender.send(R"({"name":"p0-all"})", pair0);
    auto got_active = active.read();
    auto got_reserve = reserve.read();
    ASSERT_TRUE(got_active && got_reserve);
    active.answer(*got_active, "{}");
    reserve.answer(*got_reserve, "{}");
    ASSERT_TRUE(sender.read_answer(id));
}

// No worker has this handler, so the sender gets an empty answer (size 0) at once.
TEST_F(Messaging, MessageWithoutDestinationsIsAnsweredAtOnce) {
    auto& sender = worker("src", 0);
    auto id = sender.send(R"({"name":"nobody"})", to("nohandler"));
    auto answer = sender.read_answer(id);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->header.size, 0u);
    EXPECT_TRUE(answer->header.answer);
}

TEST_F(Messaging, LostDestinationIsDroppedAndTheOthersAnswer) {
    auto& sender = worker("src", 0);
    auto& a = worker("api", 0);
    auto& b = worker("api", 2);
    auto id = sender.send(R"({"name":"op"})", to("api"));
    ASSERT_TRUE(a.read());
    auto at_b = b.read();
    ASSERT_TRUE(at_b);
    // a closes without answering. Its part is dropped, so b's answer alone completes the message.
    a.close();
    EXPECT_FALSE(sender.read_answer(id, 300ms));
    b.answer(*at_b, "{}", false, make_block("b"));
    auto answer = sender.read_answer(id);
    ASSERT_TRUE(answer);
    EXPECT_EQ(std::string(answer->data.begin() + 76, answer->data.end()), make_block("b"));
}

TEST_F(Messaging, AnswersFromLinksThatOweNoneAreDropped) {
    auto& sender = worker("src", 0);
    auto& a = worker("api", 0);
    auto& stranger = worker("other", 0);
    log_capture_t log;
    auto id = sender.send(R"({"name":"op"})", to("api"));
    auto at_a = a.read();
    ASSERT_TRUE(at_a);
    // This answer comes from a link that owes none. It is logged as "Event not found" and dropped,
    // and a's real answer is the one delivered.
    stranger.answer(*at_a, "{}", false, make_block("forged"));
    EXPECT_TRUE(log.wait_for("Event not found: ", 2s));
    a.answer(*at_a, "{}", false, make_block("real"));
    auto answer = sender.read_answer(id);
    ASSERT_TRUE(answer);
    EXPECT_EQ(std::string(answer->data.begin() + 76, answer->data.end()), make_block("real"));
}

// A second packet reuses the pending 18-character id. The sender gets an error answer, a never
// sees the packet, and the first message still completes.
TEST_F(Messaging, SecondMessageWithAPendingIdIsRefused) {
    auto& sender = worker("src", 0);
    auto& a = worker("api", 0);
    message_header_t h;
    h.id = std::string(18, 'd');
    h.handler = "api";
    h.process_index = -1;
    sender.send_raw(zyl::test::encode_packet(h, R"({"name":"first"})"));
    auto first = a.read();
    ASSERT_TRUE(first);
    sender.send_raw(zyl::test::encode_packet(h, R"({"name":"second"})"));
    auto refusal = sender.read_answer(h.id);
    ASSERT_TRUE(refusal);
    EXPECT_TRUE(refusal->header.error);
    EXPECT_EQ(refusal->json().get<std::string>("message"), "An event with the same id is already being processed");
    EXPECT_FALSE(a.read(200ms));
    a.answer(*first, "{}", false, make_block("one"));
    auto answer = sender.read_answer(h.id);
    ASSERT_TRUE(answer);
    EXPECT_FALSE(answer->header.error);
    EXPECT_EQ(std::string(answer->data.begin() + 76, answer->data.end()), make_block("one"));
}

TEST_F(Messaging, SynchronousRequestsFromAnotherThread) {
    auto& w = worker("api", 0);
    // Answered (an answer may lead with blocks).
    auto answered = std::async(std::launch::async, [&] { return call_sync("api", 0, R"({"name":"zyl_check_ready"})", 5); });
    auto request = w.read();
    ASSERT_TRUE(request);
    EXPECT_EQ(request->header.process_index, 0);
    EXPECT_EQ(request->header.server, "main");
    EXPECT_FALSE(request->header.system);
    EXPECT_TRUE(request->header.sequential);
    w.answer(*request, R"({"ready":true,"pid":"42"})", false, make_block("x"));
    // The writer emits every value as a string, so true comes back as "true", and the block is
    // dropped.
    EXPECT_EQ(answered.get(), "{\"ready\":\"true\",\"pid\":\"42\"}\n");

    // Error answer.
    auto failed = std::async(std::launch::async, [&] { return call_sync("api", 0, R"({"name":"op"})", 5); });
    request = w.read();
    ASSERT_TRUE(request);
    w.answer(*request, R"({"message":"no way"})", true);
    EXPECT_EQ(failed.get(), "error: no way");

    // Time-out: the request leaves the pending table.
    auto start = std::chrono::steady_clock::now();
    // On timeout the request is removed from the pending table, but the worker has still received
    // it.
    EXPECT_EQ(call_sync("api", 0, R"({"name":"slow"})", 1), "error: Timeout for server message 'slow'");
    EXPECT_GE(std::chrono::steady_clock::now() - start, 1s);
    EXPECT_EQ(bus.bus->pending_count(), 0u);
    ASSERT_TRUE(w.read());

    // No ready link.
    EXPECT_EQ(call_sync("api", 8, R"({"name":"op"})", 1),
              "error: Can't find or not ready a client for the process (handler: api, process: 8)");
}

// Both clients lock key k with lock_mode 2. The second request reaches the target only after the
// first has been answered. An error answer also releases the lock, and after that a third request
// passes at once.
TEST_F(Messaging, ContendingClientsAreServedOneAfterTheOtherAndErrorsReleaseTheLock) {
    auto& first = worker("api", 0);
    auto& second = worker("api", 2);
    auto& target = worker("target", 0);
    send_options_t locked = to("target");
    locked.lock_mode = 2;
    auto id1 = first.send(R"({"name":"ev","_zylLockKey":"k","_zylLockId":"one"})", locked);
    auto got1 = target.read();
    ASSERT_TRUE(got1);
    auto id2 = second.send(R"({"name":"ev","_zylLockKey":"k","_zylLockId":"two"})", locked);
    EXPECT_FALSE(target.read(300ms));
    target.answer(*got1, R"({"message":"failed"})", true);
    auto answer1 = first.read_answer(id1);
    ASSERT_TRUE(answer1);
    EXPECT_TRUE(answer1->header.error);
    auto got2 = target.read();
    ASSERT_TRUE(got2);
    EXPECT_EQ(got2->header.id, id2);
    target.answer(*got2, "{}");
    ASSERT_TRUE(second.read_answer(id2));

    // The lock is free again: a third request passes at once.
    auto id3 = first.send(R"({"name":"ev","_zylLockKey":"k","_zylLockId":"three"})", locked);
    auto got3 = target.read();
    ASSERT_TRUE(got3);
    target.answer(*got3, "{}");
    ASSERT_TRUE(first.read_answer(id3));
}

// With lock_mode 1 and no name, the sender gets an error answer and the same text is logged with
// event name UNKNOW.
TEST_F(Messaging, LockMessageWithoutNameIsAnsweredWithTheLockError) {
    auto& sender = worker("api", 0);
    worker("target", 0);
    send_options_t locked = to("target");
    locked.lock_mode = 1;
    log_capture_t log;
    auto id = sender.send(R"({"_zylLockKey":"k"})", locked);
    auto answer = sender.read_answer(id);
    ASSERT_TRUE(answer);
    EXPECT_TRUE(answer->header.error);
    EXPECT_EQ(answer->json().get<std::string>("message"),
              "Invalid lock message [server: main; event_name: UNKNOW]: No such node (name)");
    EXPECT_TRUE(log.contains("[ERR] [SERVER]:  Invalid lock message [server: main; event_name: UNKNOW]: No such node (name)"));
}

// While paused, blocking messages are held back. Non-blocking messages and those with bypass_pause
// pass. The held messages are listed by name, and after clear_pause and resume_events they arrive
// in the order they were sent.
TEST_F(Messaging, PauseHoldsBlockingEventsBackInArrivalOrder) {
    auto& sender = worker("src", 0);
    auto& target = worker("target", 0);
    send_options_t blocking = to("target");
    blocking.blocking = true;
    send_options_t bypass = blocking;
    bypass.bypass_pause = true;

    // Pause and resume bracket on one thread, as a process switch does.
    bus.bus->pause_events();
    sender.send(R"({"name":"held-1"})", blocking);
    sender.send(R"({"name":"passes"})", to("target"));
    sender.send(R"({"name":"bypass"})", bypass);
    sender.send(R"({"name":"held-2"})", blocking);

    std::vector<std::string> seen;
    for (int i = 0; i < 2; ++i) {
        auto p = target.read();
        ASSERT_TRUE(p);
        seen.push_back(p->json().get<std::string>("name"));
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"passes", "bypass"}));
    EXPECT_FALSE(target.read(200ms));

    log_capture_t log;
    bus.bus->log_active_messages();
    EXPECT_TRUE(log.contains("Active messages pending processing: held-1, held-2"));

    bus.bus->clear_pause();
    bus.bus->resume_events();
    for (const char* name : {"held-1", "held-2"}) {
        auto p = target.read();
        ASSERT_TRUE(p);
        EXPECT_EQ(p->json().get<std::string>("name"), name);
    }
}

// A restart is recorded on the host with its handler and cause. A lock event sent by a worker is
// refused. A ready event fails when there is no outgoing link. The environment lists main as its
// first server, and an unknown name is echoed back.
TEST_F(Messaging, SystemMessagesOfWorkers) {
    auto& w = worker("api", 0);
    send_options_t system;
    system.system = true;

    auto id = w.send(R"({"name":"zylserver_restart_processes","handler":"api","cause":"deploy"})", system);
    ASSERT_TRUE(w.read_answer(id));
    EXPECT_EQ(bus.host.restarts(), (std::vector<std::pair<std::string, std::string>>{{"api", "deploy"}}));

    id = w.send(R"({"name":"zylserver_lock_event","server":"main","counter":"1","key":"k","event_lock_id":"l","event_name":"e","handler":""})",
                system);
    auto refused = w.read_answer(id);
    ASSERT_TRUE(refused);
    EXPECT_TRUE(refused->header.error);
    // rfind(prefix, 0) == 0 checks that the message starts with the prefix.
    EXPECT_EQ(refused->json().get<std::string>("message").rfind("Invalid process 'zylserver_lock_event' event: ", 0), 0u);

    id = w.send(R"({"name":"initiaize_zylserver_ready"})", system);
    auto not_ready = w.read_answer(id);
    ASSERT_TRUE(not_ready);
    EXPECT_EQ(not_ready->json().get<std::string>("message"),
              "A connection ready event has been received but there is no outcoming message connection [127.0.0.1]");

    id = w.send(R"({"name":"zylserver_get_environment"})", system);
    auto environment = w.read_answer(id);
    ASSERT_TRUE(environment);
    auto tree = environment->json();
    EXPECT_EQ(tree.get_child("servers").front().second.get<std::string>("name"), "main");

    id = w.send(R"({"name":"no_such_thing","x":"1"})", system);
    auto echo = w.read_answer(id);
    ASSERT_TRUE(echo);
    EXPECT_EQ(echo->json().get<std::string>("x"), "1");
}

}  // namespace
