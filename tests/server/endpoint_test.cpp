#include "endpoint_fixture.h"

#include "support/logger.h"
#include "test_support.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <regex>
#include <thread>

namespace {

using application::link_kind_t;

using namespace std::chrono_literals;
using zyl::test::body_files;
using zyl::test::endpoint_env_t;
using zyl::test::http_connection_t;
using zyl::test::log_capture_t;
using zyl::test::make_request;
using zyl::test::sized_body;

const std::string timeout_reply = "HTTP 408 Request Timeout\r\nConnection: close\r\n\r\n\r\n";

int thread_count() {
    int count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++count;
    return count;
}

bool can_connect(int family, const char* address, int port) {
    int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_storage storage{};
    socklen_t length;
    if (family == AF_INET) {
        auto* in = reinterpret_cast<sockaddr_in*>(&storage);
        in->sin_family = AF_INET;
        in->sin_port = htons(static_cast<uint16_t>(port));
        ::inet_pton(AF_INET, address, &in->sin_addr);
        length = sizeof *in;
    } else {
        auto* in6 = reinterpret_cast<sockaddr_in6*>(&storage);
        in6->sin6_family = AF_INET6;
        in6->sin6_port = htons(static_cast<uint16_t>(port));
        ::inet_pton(AF_INET6, address, &in6->sin6_addr);
        length = sizeof *in6;
    }
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&storage), length) == 0;
    ::close(fd);
    return ok;
}

bool ipv6_loopback() {
    int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in6 in6{};
    in6.sin6_family = AF_INET6;
    in6.sin6_addr = in6addr_loopback;
    bool ok = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&in6), sizeof in6) == 0;
    if (fd >= 0) ::close(fd);
    return ok;
}

// A killed worker's data port refuses connections once the kernel has
// closed its listener.
bool refuses(int port) {
    return zyl::test::wait_until([&] { return !can_connect(AF_INET, "127.0.0.1", port); }, 10s);
}

// The worker and data connection that served a response of relay.js.
std::string served_by(const std::optional<zyl::test::relay_response_t>& response) {
    if (!response) return "(no response)";
    std::smatch m;
    static const std::regex pattern("^([a-z0-9]+#[0-9]+ conn=[0-9]+) ");
    return std::regex_search(response->body, m, pattern) ? m[1].str() : "(" + response->body + ")";
}

std::string worker_of(const std::optional<zyl::test::relay_response_t>& response) {
    auto text = served_by(response);
    return text.substr(0, text.find(' '));
}

// Points the temporary directory at a test folder while the object lives.
class tmpdir_override_t {
public:
    explicit tmpdir_override_t(const std::filesystem::path& dir) {
        if (const char* old = std::getenv("TMPDIR")) saved = old;
        ::setenv("TMPDIR", dir.c_str(), 1);
    }
    ~tmpdir_override_t() {
        if (saved)
            ::setenv("TMPDIR", saved->c_str(), 1);
        else
            ::unsetenv("TMPDIR");
    }

private:
    std::optional<std::string> saved;
};

// ---- listeners, without workers --------------------------------------------------

struct listener_case_t {
    const char* name;
    const char* bind4;
    const char* bind6;
    int threads;
};

void PrintTo(const listener_case_t& c, std::ostream* os) { *os << c.name; }

class endpoint_listeners_test : public testing::TestWithParam<listener_case_t> {};

TEST_P(endpoint_listeners_test, stop_closes_the_listeners_and_leaves_no_accept_thread) {
    const auto& c = GetParam();
    if (std::string(c.bind6) == "::1" && !ipv6_loopback()) GTEST_SKIP() << "no IPv6 loopback";
    log_capture_t log(log_level_t::trace);
    endpoint_env_t env;
    env.endpoint_config().bind4 = c.bind4;
    env.endpoint_config().bind6 = c.bind6;
    const int before = thread_count();
    env.start(false);
    EXPECT_EQ(thread_count(), before + c.threads);
    EXPECT_EQ(log.contains("Listening started 127.0.0.1 with port "), std::string(c.bind4) != "none");
    // The IPv6 listener takes the port the kernel picked for IPv4.
    const std::string port = std::to_string(env.port());
    EXPECT_EQ(log.contains("Listening started ::1 with port " + port), std::string(c.bind6) != "none");
    EXPECT_TRUE(log.contains("Running processes..."));
    if (std::string(c.bind4) != "none") {
        EXPECT_TRUE(can_connect(AF_INET, "127.0.0.1", env.port()));
    }
    if (std::string(c.bind6) != "none") {
        EXPECT_TRUE(can_connect(AF_INET6, "::1", env.port()));
    }

    env.stop();
    // The connections above closed at once, so their threads end too.
    EXPECT_TRUE(zyl::test::wait_until([&] { return thread_count() == before; }, 2s)) << thread_count();
    EXPECT_FALSE(can_connect(AF_INET, "127.0.0.1", env.port()));
    if (ipv6_loopback()) {
        EXPECT_FALSE(can_connect(AF_INET6, "::1", env.port()));
    }
    env.stop();  // a second stop returns at once
    EXPECT_FALSE(log.contains("Accept error"));
}

INSTANTIATE_TEST_SUITE_P(cases, endpoint_listeners_test,
                         testing::Values(listener_case_t{"both", "127.0.0.1", "::1", 2},
                                         listener_case_t{"ipv4_only", "127.0.0.1", "none", 1},
                                         listener_case_t{"none", "none", "none", 0}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- requests refused before any worker is involved ---------------------------

struct refusal_case_t {
    const char* name;
    std::string bytes;
    const char* logged;
};

void PrintTo(const refusal_case_t& c, std::ostream* os) { *os << c.name; }

class endpoint_refusal_test : public testing::TestWithParam<refusal_case_t> {};

TEST_P(endpoint_refusal_test, closes_without_a_reply) {
    const auto& c = GetParam();
    log_capture_t log(log_level_t::debug);
    endpoint_env_t env;
    env.start(false);
    http_connection_t client(env.port());
    client.send(c.bytes);
    EXPECT_EQ(client.read_to_close(5s), std::optional<std::string>(""));
    EXPECT_TRUE(log.wait_for(c.logged, 2s)) << log.text();
    EXPECT_TRUE(log.contains("[DBG] [SERVER]:  IP:127.0.0.1 PORT:")) << log.text();
}

INSTANTIATE_TEST_SUITE_P(
    cases, endpoint_refusal_test,
    testing::Values(
        refusal_case_t{"no_handler", make_request("/other"),
                       "Missing request handler for host 'localhost' with path '/other'"},
        refusal_case_t{
            "transfer_encoding",
            "POST /x HTTP/1.1\r\nHost: localhost\r\ntransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
            "Transfer-Encoding is not supported"},
        refusal_case_t{"header_too_large", "GET /" + std::string(70000, 'a'),
                       "Request header size exceeds maximum packet size"},
        refusal_case_t{"no_request_line_blanks", "GARBAGE\r\n\r\n", "Invalid request http header"},
        // What a worker could read differently from the relay never reaches one.
        refusal_case_t{"empty_lines_then_no_request_line", "\r\n\r\nGARBAGE\r\n\r\n", "Invalid request http header"},
        refusal_case_t{"two_blanks_in_the_request_line", "GET  / HTTP/1.1\r\nHost: localhost\r\n\r\n",
                       "Invalid request http header"},
        refusal_case_t{"word_after_the_version", "GET / HTTP/1.1 x\r\nHost: localhost\r\n\r\n",
                       "Invalid request http header"},
        refusal_case_t{"not_a_version", "GET / HTTX/1.1\r\nHost: localhost\r\n\r\n", "Invalid request http header"},
        refusal_case_t{"not_a_method", "G(T / HTTP/1.1\r\nHost: localhost\r\n\r\n", "Invalid request http header"},
        refusal_case_t{"bare_line_feed", "GET / HTTP/1.1\r\nHost: localhost\nX-A: 1\r\n\r\n",
                       "Invalid line end in the request header"},
        refusal_case_t{"bare_carriage_return", "GET / HTTP/1.1\r\nHost: local\rhost\r\n\r\n",
                       "Invalid line end in the request header"},
        refusal_case_t{"folded_line", "GET / HTTP/1.1\r\nHost: localhost\r\nX-A: 1\r\n 2\r\n\r\n",
                       "Folded line in the request header"},
        refusal_case_t{"blank_before_a_colon", "GET / HTTP/1.1\r\nHost : localhost\r\n\r\n",
                       "Blank before a colon in the request header"},
        refusal_case_t{"conflicting_content_lengths",
                       "POST / HTTP/1.1\r\nHost: localhost\r\nContent-Length: 5\r\ncontent-length: 6\r\n\r\nhello!",
                       "Conflicting Content-Length in the request header"},
        // Complete, but over the limit, however it arrives.
        refusal_case_t{"whole_header_over_the_limit",
                       "GET / HTTP/1.1\r\nHost: localhost\r\nX-A: " + std::string(70000, 'a') + "\r\n\r\n",
                       "Request header size exceeds maximum packet size"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- the time-out reply of a request that does not arrive -------------------

struct request_timeout_case_t {
    const char* name;
    int keep_alive_timeout;
    std::string bytes;  // sent at once, then nothing more
};

void PrintTo(const request_timeout_case_t& c, std::ostream* os) { *os << c.name; }

class endpoint_request_timeout_test : public testing::TestWithParam<request_timeout_case_t> {};

TEST_P(endpoint_request_timeout_test, gets_the_timeout_reply_and_a_log_line) {
    const auto& c = GetParam();
    log_capture_t log(log_level_t::debug);
    endpoint_env_t env;
    env.endpoint_config().keepAliveTimeout = c.keep_alive_timeout;
    env.endpoint_config().maxRequestTimeout = 1;
    env.start(false);
    http_connection_t client(env.port());
    if (!c.bytes.empty()) client.send(c.bytes);
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(client.read_to_close(6s), std::optional<std::string>(timeout_reply));
    EXPECT_GE(std::chrono::steady_clock::now() - started, 900ms);
    EXPECT_TRUE(log.wait_for(") The timeout of the request.", 2s)) << log.text();
    EXPECT_TRUE(std::regex_search(
        log.text(),
        std::regex(
            R"(\[DBG\] \[SERVER\]:  IP:127\.0\.0\.1 PORT:\d+ \(IP:127\.0\.0\.1; PORT: \d+\) The timeout of the request\.)")))
        << log.text();
}

INSTANTIATE_TEST_SUITE_P(cases, endpoint_request_timeout_test,
                         testing::Values(request_timeout_case_t{"silent_first_request", 1, ""},
                                         // Keep-alive off: the client socket's own time-out.
                                         request_timeout_case_t{"silent_without_keep_alive", 0, ""},
                                         request_timeout_case_t{"header_never_ends", 1, "GET / HTTP/1.1\r\n"}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- with node workers -----------------------------------------------------------

TEST(endpoint_relay_test, keep_alive_reuses_the_worker_and_its_data_connection) {
    log_capture_t log(log_level_t::trace);
    endpoint_env_t env;
    env.add_handler("b", "relay.js", "", "/b/*");
    env.add_handler("a", "relay.js", "", "/a/*");
    env.start();

    // The bus reaches the pools in handler-name order.
    std::vector<application::process_address_t> targets;
    env.endpoint->collect_targets(targets, true, false, -1, "", "", -1);
    EXPECT_EQ(targets, (std::vector<application::process_address_t>{{link_kind_t::worker, "a", 0, "main"},
                                                                    {link_kind_t::worker, "b", 0, "main"}}));
    env.endpoint->release_targets(targets, false);

    http_connection_t client(env.port());
    client.send(make_request("/a/1"));
    auto first = client.read_response();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->status, 200);
    EXPECT_NE(first->header.find("Connection: keep-alive"), std::string::npos) << first->header;
    EXPECT_EQ(first->body.substr(first->body.find(' ', first->body.find("conn="))), " /a/1");
    client.send(make_request("/a/2"));
    auto second = client.read_response();
    EXPECT_EQ(served_by(second), served_by(first));
    EXPECT_EQ(worker_of(first), "a#0");
    EXPECT_TRUE(log.contains("[TRC] [SERVER]:  Request: 127.0.0.1: PORT:")) << log.text();
    EXPECT_TRUE(log.contains("; Path: /a/2")) << log.text();

    // Another handler: the first worker is let go and its data connection
    // closed; coming back takes a new one.
    client.send(make_request("/b/1"));
    EXPECT_EQ(worker_of(client.read_response()), "b#0");
    client.send(make_request("/a/3"));
    auto again = client.read_response();
    EXPECT_EQ(worker_of(again), "a#0");
    EXPECT_NE(served_by(again), served_by(first));

    // "Connection: close" from the worker ends the client connection.
    client.send(make_request("/a/4?close=1"));
    auto last = client.read_response();
    ASSERT_TRUE(last);
    EXPECT_NE(last->header.find("Connection: close"), std::string::npos) << last->header;
    EXPECT_EQ(client.read_to_close(5s), std::optional<std::string>(""));
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(log.contains("Incorrect computation")) << log.text();
}

// Empty lines before a request line are dropped.
TEST(endpoint_relay_test, empty_lines_before_a_request_are_skipped) {
    endpoint_env_t env;
    env.add_handler("h", "relay.js");
    env.start();
    http_connection_t client(env.port());
    client.send("\r\n\r\n" + make_request("/after-empty-lines"));
    auto first = client.read_response();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->status, 200);
    EXPECT_NE(first->body.find(" /after-empty-lines"), std::string::npos) << first->body;
    client.send("\r\n" + make_request("/echo", "POST", "hello"));
    auto second = client.read_response();
    ASSERT_TRUE(second);
    EXPECT_EQ(second->body, "hello");
}

// A client that leaves before its answer frees its thread, worker and data
// connection at once, not after the response time-out; so does one that sent
// only empty lines, which never reach a worker.
TEST(endpoint_relay_test, a_client_that_leaves_frees_its_worker_at_once) {
    log_capture_t log(log_level_t::debug);
    endpoint_env_t env;
    env.endpoint_config().maxResponseTimeout = 30;
    env.add_handler("h", "relay.js");
    env.start();
    auto& worker = env.endpoint->pool_at(0)->get_process(0);
    {
        http_connection_t client(env.port());
        client.send(make_request("/slow?sleep=8000"));
        ASSERT_TRUE(zyl::test::wait_until([&] { return worker.requests.load() == 1; }, 2s));
    }
    auto left = std::chrono::steady_clock::now();
    EXPECT_TRUE(zyl::test::wait_until([&] { return worker.requests.load() == 0; }, 3s));
    EXPECT_LT(std::chrono::steady_clock::now() - left, 3s);
    EXPECT_TRUE(log.wait_for("The client closed the connection while its response was awaited", 2s)) << log.text();

    {
        http_connection_t client(env.port());
        client.send("\r\n\r\n  ");
    }
    EXPECT_TRUE(log.wait_for("Empty data on socket.", 2s)) << log.text();
    EXPECT_EQ(worker.requests.load(), 0);
    EXPECT_FALSE(log.contains("Failed to get data from server")) << log.text();
}

// "Expect: 100-continue": the server tells the client to go on before it
// reads the body (never an HTTP/1.0 client); interim responses of the worker
// are relayed and the final one follows on the same connection.
TEST(endpoint_relay_test, interim_responses_and_expect_continue) {
    endpoint_env_t env;
    env.add_handler("h", "relay.js");
    env.start();
    const std::string body(100000, 'b');
    http_connection_t client(env.port());
    client.send("POST /echo HTTP/1.1\r\nHost: localhost\r\nExpect: 100-Continue\r\nContent-Length: " +
                std::to_string(body.size()) + "\r\n\r\n");
    auto go_on = client.read_response(true, 2s);
    ASSERT_TRUE(go_on);
    EXPECT_EQ(go_on->header, "HTTP/1.1 100 Continue\r\n\r\n");
    client.send(body);
    auto echoed = client.read_response();
    ASSERT_TRUE(echoed);
    EXPECT_EQ(echoed->status, 200);
    EXPECT_TRUE(echoed->body == body);

    // Node closes a connection whose "100 Continue" it did not send itself.
    http_connection_t next(env.port());
    for (const auto& [target, statuses] :
         {std::pair{"/interim", std::vector<int>{102, 103, 200}}, std::pair{"/continue", std::vector<int>{100, 200}}}) {
        SCOPED_TRACE(target);
        next.send(make_request(target));
        for (int status : statuses) {
            auto response = next.read_response(status < 200, 5s);
            ASSERT_TRUE(response);
            EXPECT_EQ(response->status, status) << response->header;
            if (status == 200) {
                EXPECT_NE(response->body.find(target), std::string::npos) << response->body;
            }
        }
    }

    http_connection_t old_client(env.port());
    old_client.send(
        "POST /echo HTTP/1.0\r\nHost: localhost\r\nConnection: keep-alive\r\nExpect: 100-continue\r\n"
        "Content-Length: 3\r\n\r\n");
    EXPECT_FALSE(old_client.read_some(1, 500ms));
    old_client.send("abc");
    auto answer = old_client.read_response();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200);
    EXPECT_EQ(answer->body, "abc");
}

// What curl does by itself for every body over 1 MiB: it asks for "100
// Continue" and, told to wait long for it, sends the body only once the
// server's own line has come.
TEST(endpoint_relay_test, curl_uploads_two_mebibytes_without_a_stall) {
    zyl::test::temp_dir_t tmp;
    endpoint_env_t env;
    env.endpoint_config().maxRequestTimeout = 60;
    env.add_handler("h", "relay.js");
    env.start();
    const std::string body = sized_body(2 * 1024 * 1024);
    std::ofstream(tmp / "upload.bin", std::ios::binary) << body;
    const std::string command = "curl -s -v --expect100-timeout 30 -o " + (tmp / "answer.bin").string() +
                                " -w '%{http_code} %{time_total}' --data-binary @" + (tmp / "upload.bin").string() +
                                " http://127.0.0.1:" + std::to_string(env.port()) + "/echo 2>" +
                                (tmp / "trace.txt").string();
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
    ASSERT_TRUE(pipe);
    char line[128] = {};
    ASSERT_TRUE(std::fgets(line, sizeof line, pipe.get()));
    int status = 0;
    double seconds = 99;
    ASSERT_EQ(std::sscanf(line, "%d %lf", &status, &seconds), 2) << line;
    EXPECT_EQ(status, 200);
    // Far below the wait for "100 Continue" that curl was given.
    EXPECT_LT(seconds, 20);
    std::ifstream trace_file(tmp / "trace.txt");
    const std::string trace((std::istreambuf_iterator<char>(trace_file)), std::istreambuf_iterator<char>());
    EXPECT_NE(trace.find("< HTTP/1.1 100 Continue"), std::string::npos) << trace;
    std::ifstream in(tmp / "answer.bin", std::ios::binary);
    const std::string answer((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_TRUE(answer == body) << answer.size();
}

// The worker module never sends "100 Continue" itself, so whatever of it
// reaches the client is the server's.
TEST(endpoint_relay_test, no_continue_when_the_body_came_with_the_header) {
    endpoint_env_t env;
    env.add_handler("h", "relay.js");
    env.start();
    http_connection_t client(env.port());
    client.send(
        "POST /echo?close=1 HTTP/1.1\r\nHost: localhost\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n"
        "hello");
    auto all = client.read_to_close(10s);
    ASSERT_TRUE(all);
    EXPECT_EQ(all->rfind("HTTP/1.1 200 ", 0), 0u) << *all;
    EXPECT_EQ(all->find(" 100 "), std::string::npos) << *all;
    EXPECT_EQ(all->substr(all->size() - 5), "hello") << *all;
}

// Until its observer notices, a killed worker is still chosen: requests it
// never got, and requests harmless to repeat, go to another worker instead of
// failing; a request with a body is never sent twice.
TEST(endpoint_relay_test, requests_for_a_killed_worker_go_to_another) {
    log_capture_t log(log_level_t::debug);
    endpoint_env_t env;
    // The kept-alive connections stay open through the whole test.
    env.endpoint_config().keepAliveTimeout = 60;
    env.add_handler("h", "relay.js", "", "", 2);
    env.start();
    auto pick = [&](const std::string& worker) {
        for (int i = 0; i < 10; ++i) {
            auto client = std::make_unique<http_connection_t>(env.port());
            client->send(make_request("/pick"));
            if (worker_of(client->read_response()) == worker) return client;
        }
        return std::unique_ptr<http_connection_t>();
    };
    auto kept_get = pick("h#0");
    auto kept_post = pick("h#0");
    ASSERT_TRUE(kept_get && kept_post);
    auto& killed = env.endpoint->pool_at(0)->get_process(0);
    ASSERT_EQ(::kill(killed.pid.load(), SIGKILL), 0);
    ASSERT_TRUE(refuses(killed.data_port.load()));

    kept_get->send(make_request("/again"));
    auto again = kept_get->read_response(false, 5s);
    ASSERT_TRUE(again) << log.text();
    EXPECT_EQ(again->status, 200);
    EXPECT_NE(worker_of(again), "h#0");
    for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        auto fresh = zyl::test::http_get(env.port(), "/fresh");
        ASSERT_TRUE(fresh) << log.text();
        EXPECT_EQ(fresh->status, 200);
    }
    EXPECT_TRUE(log.contains("(the request goes to another worker)")) << log.text();

    kept_post->send(make_request("/echo", "POST", "once"));
    EXPECT_EQ(kept_post->read_to_close(5s), std::optional<std::string>(""));
}

// A kept-alive connection's next request, for another handler, lands on a
// worker that was just killed: it never got the request, so it goes to the
// other worker, whatever happened to the connection's earlier requests.
TEST(endpoint_relay_test, a_kept_alive_connection_s_next_request_goes_around_a_killed_worker) {
    log_capture_t log(log_level_t::debug);
    endpoint_env_t env;
    env.endpoint_config().keepAliveTimeout = 60;
    env.add_handler("a", "relay.js", "", "/a/*");
    env.add_handler("b", "relay.js", "", "/b/*", 2);
    env.start();
    std::vector<std::unique_ptr<http_connection_t>> clients;
    for (int i = 0; i < 4; ++i) {
        clients.push_back(std::make_unique<http_connection_t>(env.port()));
        clients.back()->send(make_request("/a/first"));
        auto first = clients.back()->read_response();
        ASSERT_TRUE(first);
        ASSERT_EQ(first->status, 200);
    }
    auto& killed = env.endpoint->pool_at(1)->get_process(0);
    ASSERT_EQ(::kill(killed.pid.load(), SIGKILL), 0);
    ASSERT_TRUE(refuses(killed.data_port.load()));

    // Turn by turn the pool offers the killed worker first to every other
    // request.
    for (size_t i = 0; i < clients.size(); ++i) {
        SCOPED_TRACE(i);
        clients[i]->send(make_request("/b/next"));
        auto next = clients[i]->read_response(false, 10s);
        ASSERT_TRUE(next) << log.text();
        EXPECT_EQ(next->status, 200);
        EXPECT_EQ(worker_of(next), "b#2");
    }
    EXPECT_TRUE(log.contains("(the request goes to another worker)")) << log.text();
}

// A request with a body is never sent twice, but one whose worker refused
// the data connection never reached it.
TEST(endpoint_relay_test, a_post_whose_worker_refuses_the_data_connection_goes_to_another) {
    log_capture_t log(log_level_t::debug);
    endpoint_env_t env;
    // The bodies wait in body files.
    env.endpoint_config().transmissionBufferSize = 65536;
    env.add_handler("h", "relay.js", "", "", 2);
    env.start();
    auto& killed = env.endpoint->pool_at(0)->get_process(0);
    ASSERT_EQ(::kill(killed.pid.load(), SIGKILL), 0);
    ASSERT_TRUE(refuses(killed.data_port.load()));

    for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        const std::string body = std::to_string(i) + sized_body(100000);
        http_connection_t client(env.port());
        client.send(make_request("/echo", "POST", body));
        auto echoed = client.read_response(false, 10s);
        ASSERT_TRUE(echoed) << log.text();
        EXPECT_EQ(echoed->status, 200);
        EXPECT_TRUE(echoed->body == body) << echoed->body.size();
    }
    EXPECT_TRUE(log.contains("(the request goes to another worker)")) << log.text();
}

TEST(endpoint_relay_test, pipelined_requests_are_served_in_order_one_by_one) {
    endpoint_env_t env;
    env.add_handler("h", "relay.js");
    env.start();
    http_connection_t client(env.port());
    // A POST whose body is followed at once by the next request, then a
    // second GET right behind it.
    client.send(make_request("/first", "POST", "GET /inside-body HTTP/1.1\r\n\r\n") + make_request("/second?x") +
                make_request("/third"));
    auto first = client.read_response();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->body, "GET /inside-body HTTP/1.1\r\n\r\n");
    auto second = client.read_response();
    ASSERT_TRUE(second);
    EXPECT_NE(second->body.find(" /second?x"), std::string::npos) << second->body;
    auto third = client.read_response();
    ASSERT_TRUE(third);
    EXPECT_NE(third->body.find(" /third"), std::string::npos) << third->body;
    EXPECT_EQ(served_by(second), served_by(third));
}

// A request of exactly transmissionBufferSize bytes keeps its body in a file
// while it arrives; one byte less stays in memory. Either way the worker
// gets the bytes unchanged and no file is left.
TEST(endpoint_relay_test, request_body_file_from_the_transmission_buffer_size_on) {
    zyl::test::temp_dir_t tmp;
    tmpdir_override_t override(tmp.path());
    endpoint_env_t env;
    env.endpoint_config().transmissionBufferSize = 4096;
    env.add_handler("h", "relay.js");
    env.start();

    for (int total : {4096, 4095}) {
        SCOPED_TRACE(total);
        // A body of the same number of digits gives the header's size.
        const std::string head = make_request("/echo", "POST", std::string(1000, 'x'));
        const size_t header_size = head.size() - 1000;
        std::string body = sized_body(static_cast<size_t>(total) - header_size);
        body[0] = '\0';
        const std::string whole = make_request("/echo", "POST", body);
        ASSERT_EQ(whole.size(), static_cast<size_t>(total));

        http_connection_t client(env.port());
        client.send(whole.substr(0, whole.size() - 1));
        // The body file has no name: only its descriptor shows it.
        if (total == 4096) {
            EXPECT_TRUE(zyl::test::wait_until([&] { return zyl::test::descriptors_into(tmp.path()).size() == 1; }, 3s));
        } else {
            std::this_thread::sleep_for(300ms);
            EXPECT_TRUE(zyl::test::descriptors_into(tmp.path()).empty());
        }
        EXPECT_TRUE(body_files(tmp.path()).empty());
        client.send(whole.substr(whole.size() - 1));
        auto response = client.read_response();
        ASSERT_TRUE(response);
        EXPECT_TRUE(response->body == body) << response->body.size();
        EXPECT_TRUE(zyl::test::descriptors_into(tmp.path()).empty());
    }
}

TEST(endpoint_relay_test, ten_mebibytes_up_and_down_byte_exact) {
    zyl::test::temp_dir_t tmp;
    tmpdir_override_t override(tmp.path());
    endpoint_env_t env;
    env.add_handler("h", "relay.js");
    env.start();
    const size_t size = 10 * 1024 * 1024;

    http_connection_t client(env.port());
    std::string upload = sized_body(size);
    upload[size / 2] = '\0';
    client.send(make_request("/echo", "POST", upload));
    auto echoed = client.read_response();
    ASSERT_TRUE(echoed);
    EXPECT_EQ(echoed->body.size(), size);
    EXPECT_TRUE(echoed->body == upload);
    EXPECT_TRUE(body_files(tmp.path()).empty());

    client.send(make_request("/?size=" + std::to_string(size)));
    auto download = client.read_response();
    ASSERT_TRUE(download);
    EXPECT_EQ(download->body.size(), size);
    EXPECT_TRUE(download->body == sized_body(size));
}

// The worker's first bytes may take up to maxResponseTimeout, however often
// the data connection's own time-out passes meanwhile; later, nothing.
TEST(endpoint_relay_test, worker_answering_late_within_and_beyond_the_response_timeout) {
    log_capture_t log(log_level_t::debug);
    endpoint_env_t env;
    env.endpoint_config().serverSocketTimeout = 1;
    env.endpoint_config().maxResponseTimeout = 5;
    env.add_handler("h", "relay.js");
    env.start();

    // Twice the data connection's time-out, well within the response's.
    http_connection_t late(env.port());
    late.send(make_request("/late?sleep=2000"));
    auto response = late.read_response(false, 10s);
    ASSERT_TRUE(response);
    EXPECT_NE(response->body.find(" /late?sleep=2000"), std::string::npos) << response->body;

    http_connection_t too_late(env.port());
    too_late.send(make_request("/too-late?sleep=10000"));
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(too_late.read_to_close(9s), std::optional<std::string>(""));
    EXPECT_GE(std::chrono::steady_clock::now() - started, 4900ms);
    EXPECT_TRUE(log.wait_for("Failed to get data from server", 2s)) << log.text();
}

TEST(endpoint_relay_test, idle_kept_alive_connection_gets_the_timeout_reply_unlogged) {
    log_capture_t log(log_level_t::trace);
    endpoint_env_t env;
    env.endpoint_config().keepAliveTimeout = 1;
    env.add_handler("h", "relay.js");
    env.start();
    http_connection_t client(env.port());
    client.send(make_request("/"));
    ASSERT_TRUE(client.read_response());
    EXPECT_EQ(client.read_to_close(5s), std::optional<std::string>(timeout_reply));
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(log.contains("IP:127.0.0.1 PORT:")) << log.text();
}

// A response that has no body by its kind is complete with its header: the
// next request on the connection is served at once.
TEST(endpoint_relay_test, bodiless_responses_end_with_their_header) {
    endpoint_env_t env;
    env.add_handler("h", "relay.js");
    env.start();
    http_connection_t client(env.port());
    for (const auto& [method, target, status] :
         {std::tuple{"HEAD", "/head-length", 200}, std::tuple{"GET", "/no-content", 204}}) {
        SCOPED_TRACE(target);
        client.send(make_request(target, method));
        auto started = std::chrono::steady_clock::now();
        auto head = client.read_response(true, 5s);
        ASSERT_TRUE(head);
        EXPECT_EQ(head->status, status);
        client.send(make_request("/after"));
        auto after = client.read_response(false, 5s);
        ASSERT_TRUE(after);
        EXPECT_NE(after->body.find(" /after"), std::string::npos) << after->body;
        EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);  // the response time-out is 10 s
    }
}

TEST(endpoint_relay_test, bytes_beyond_a_response_are_dropped_with_its_data_connection) {
    endpoint_env_t env;
    env.add_handler("h", "relay.js");
    env.start();
    http_connection_t client(env.port());
    client.send(make_request("/before"));
    auto before = client.read_response();
    client.send(make_request("/extra"));
    auto extra = client.read_response();
    ASSERT_TRUE(extra);
    EXPECT_EQ(extra->body, "ok");
    client.send(make_request("/after"));
    auto after = client.read_response(false, 5s);
    ASSERT_TRUE(after);
    EXPECT_EQ(after->status, 200) << after->raw();
    EXPECT_EQ(worker_of(after), worker_of(before));
    EXPECT_NE(served_by(after), served_by(before));
    EXPECT_EQ(client.pending(), "");
}

TEST(endpoint_relay_test, worker_closing_without_an_answer_ends_only_that_connection) {
    log_capture_t log(log_level_t::debug);
    endpoint_env_t env;
    env.add_handler("h", "relay.js");
    env.start();
    http_connection_t other(env.port());
    other.send(make_request("/other"));
    auto before = other.read_response();
    ASSERT_TRUE(before);

    http_connection_t client(env.port());
    client.send(make_request("/drop"));
    EXPECT_EQ(client.read_to_close(5s), std::optional<std::string>(""));
    EXPECT_TRUE(log.wait_for("Empty data on socket.", 2s)) << log.text();

    other.send(make_request("/other"));
    EXPECT_EQ(served_by(other.read_response()), served_by(before));
    http_connection_t fresh(env.port());
    fresh.send(make_request("/fresh"));
    EXPECT_EQ(worker_of(fresh.read_response()), "h#0");
}

// The worker is switched to its reserve while its response is on the way:
// the rest is taken into a body file, the old worker let go, and the client
// still gets every byte; the next request goes to the new worker. The switch
// comes from the memory limit, which only the worker holding the large
// response exceeds; unlike a restart it lets the old worker finish.
TEST(endpoint_relay_test, response_of_a_worker_turned_inactive_is_buffered_and_delivered) {
    zyl::test::temp_dir_t tmp;
    tmpdir_override_t override(tmp.path());
    endpoint_env_t env;
    env.endpoint_config().maxResponseTimeout = 60;
    env.endpoint_config().clientSocketTimeout = 2;
    env.add_handler("h", "relay.js").maxMemory = 80;
    env.start();
    const size_t size = 32 * 1024 * 1024;

    http_connection_t client(env.port(), 16384);
    client.send(make_request("/?size=" + std::to_string(size)));
    ASSERT_TRUE(client.read_some(1024));  // the relay has begun; now it stalls
    ASSERT_TRUE(zyl::test::wait_until(
        [&] {
            http_connection_t probe(env.port());
            probe.send(make_request("/probe"));
            return worker_of(probe.read_response(false, 2s)) == "h#1";
        },
        20s));

    // Reading on lets the relay notice the switch.
    bool buffered = false;
    for (int i = 0; i < 2000 && !buffered; ++i) {
        ASSERT_TRUE(client.read_some(65536));
        buffered = !zyl::test::descriptors_into(tmp.path()).empty();
    }
    EXPECT_TRUE(buffered);
    auto response = client.read_response(false, 30s);
    ASSERT_TRUE(response);
    EXPECT_EQ(response->body.size(), size);
    EXPECT_TRUE(response->body == sized_body(size));
    EXPECT_TRUE(body_files(tmp.path()).empty());
    EXPECT_TRUE(zyl::test::wait_until([&] { return zyl::test::descriptors_into(tmp.path()).empty(); }, 2s));

    client.send(make_request("/next"));
    EXPECT_EQ(worker_of(client.read_response()), "h#1");
}

TEST(endpoint_relay_test, a_request_in_progress_at_stop_ends_its_connection_after_the_response) {
    endpoint_env_t env;
    env.add_handler("h", "relay.js");
    env.start();
    http_connection_t client(env.port());
    client.send(make_request("/slow?processing=1&sleep=1500"));
    // The worker has the request.
    auto processing = client.read_response(true, 10s);
    ASSERT_TRUE(processing);
    ASSERT_EQ(processing->status, 102) << processing->header;
    std::thread stopper([&] { env.stop(); });
    auto response = client.read_response();
    stopper.join();
    ASSERT_TRUE(response);
    EXPECT_NE(response->header.find("Connection: keep-alive"), std::string::npos) << response->header;
    EXPECT_EQ(client.read_to_close(5s), std::optional<std::string>(""));
}

// A server of two endpoints, "a" and "b", each with one relay worker, that
// serves the given number of clients at once.
std::unique_ptr<application::server_t> two_endpoint_server(log_capture_t& log, int clients) {
    server_config_t config;
    config.serverName = config.mainServer = "main";
    config.servers.push_back(server_info_t{"main", "127.0.0.1", 1});
    for (const char* name : {"a", "b"}) {
        auto& endpoint = config.endpoints.emplace_back(zyl::test::test_endpoint());
        // The first clients keep their room through the test: an idle
        // kept-alive connection ends at the request time-out too.
        endpoint.keepAliveTimeout = 120;
        endpoint.maxRequestTimeout = 120;
        endpoint.handlers.push_back(zyl::test::test_handler(name, "relay.js"));
    }
    // 64 kept back, 2 for each of the 4 worker slots, then 2 per client.
    auto server = zyl::test::start_server(config, 64 + 2 * 4 + 2 * clients);
    EXPECT_TRUE(log.contains("Client connections served at once: up to " + std::to_string(clients))) << log.text();
    return server;
}

// Clients of every endpoint count against the one limit of the server: with
// room for two, a client of each endpoint fills it, and the next client of
// either waits until one of the first two leaves.
TEST(endpoint_limit_test, the_connection_limit_is_shared_by_all_endpoints_of_a_server) {
    log_capture_t log(log_level_t::debug);
    auto server = two_endpoint_server(log, 2);
    ASSERT_FALSE(HasFailure());
    const int port_a = server->get_config().endpoints[0].port;
    const int port_b = server->get_config().endpoints[1].port;

    // Each sends at once: a connection left without a request would end
    // with its time-out and give its room back.
    auto served_first = [](int port) {
        auto client = std::make_unique<http_connection_t>(port);
        client->send(make_request("/first"));
        auto response = client->read_response(false, 30s);
        EXPECT_TRUE(response);
        if (response) {
            EXPECT_EQ(response->status, 200);
        }
        return client;
    };
    auto first_a = served_first(port_a);
    auto first_b = served_first(port_b);
    ASSERT_FALSE(HasFailure());

    // They close after their answer, and so give their room on.
    http_connection_t waiting_a(port_a);
    http_connection_t waiting_b(port_b);
    waiting_a.send(make_request("/waiting?close=1"));
    waiting_b.send(make_request("/waiting?close=1"));
    EXPECT_FALSE(waiting_a.read_response(false, 1s)) << log.text();
    EXPECT_FALSE(waiting_b.read_response(false, 1s));

    first_a.reset();
    first_b.reset();
    auto answer_a = waiting_a.read_response(false, 30s);
    auto answer_b = waiting_b.read_response(false, 30s);
    ASSERT_TRUE(answer_a);
    ASSERT_TRUE(answer_b);
    EXPECT_EQ(worker_of(answer_a), "a#0");
    EXPECT_EQ(worker_of(answer_b), "b#0");
}

// Room is taken for a client that is there, not by a listener waiting for
// one: with room for one client, the clients of both endpoints are served in
// turn. The first goes to "b", whose listener began to wait after "a"'s.
TEST(endpoint_limit_test, a_listener_without_clients_holds_no_room) {
    log_capture_t log(log_level_t::debug);
    auto server = two_endpoint_server(log, 1);
    ASSERT_FALSE(HasFailure());
    const int ports[] = {server->get_config().endpoints[0].port, server->get_config().endpoints[1].port};
    for (int port : {ports[1], ports[0], ports[1], ports[0]}) {
        http_connection_t client(port);
        client.send(make_request("/turn?close=1"));
        auto response = client.read_response(false, 30s);
        ASSERT_TRUE(response) << "port " << port;
        EXPECT_EQ(response->status, 200);
        EXPECT_EQ(client.read_to_close(30s), std::optional<std::string>(""));
    }
}

}  // namespace
