#pragma once
// One client connection, served on its own thread: its requests one after
// another, each read whole, routed, passed unchanged to a worker, and the
// worker's response relayed back, with keep-alive.

#include "server/body_transfer.h"
#include "server/config.h"
#include "server/connection_limit.h"
#include "server/subprocesses.h"
#include "support/http_header.h"
#include "support/socket.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace application {

class endpoint_t;

// What belongs to one request, made fresh for every request so that
// nothing of one request carries over into the next.
struct relayed_request_t {
    using clock_type = std::chrono::steady_clock;

    http_header_t request;
    http_header_t response;
    int handler_index = -1;
    bool head_request = false;
    std::uint64_t request_total = 0;
    // Body bytes that did not come with the header, until forwarded.
    std::optional<spooled_body_t> body;
    // The request as it was forwarded, while it may go to another worker.
    std::vector<char> repeat_copy;
    // The worker has sent bytes of its answer to this request.
    bool worker_answered = false;
    clock_type::time_point start_request;
    clock_type::time_point start_response;
};

class client_connection_t {
public:
    client_connection_t(std::shared_ptr<endpoint_t> endpoint, std::unique_ptr<zyl::net::socket_t> client,
                        connection_limit_t::slot_t slot);
    client_connection_t(const client_connection_t&) = delete;
    client_connection_t& operator=(const client_connection_t&) = delete;
    ~client_connection_t();

    // Serves the connection until it ends; lets no exception out.
    void run();

private:
    using clock_type = std::chrono::steady_clock;

    void serve_requests();
    // The next request header in `buffer`; false when a kept-alive
    // connection stayed idle for its keep-alive time.
    bool read_request_header();
    // Refuses what must not reach a worker and picks the handler.
    void check_request();
    void answer_continue();
    void read_request_body();
    // Takes a worker, forwards the request and reads the answer's header,
    // on another worker when the first one is gone.
    void exchange_with_worker();
    // A worker other than `avoid` when another qualifies.
    void take_worker(int avoid = -1);
    void forward_request();
    // The worker's final response header; interim 1xx responses before it
    // are relayed as they come.
    void read_response_header();
    void relay_response();
    // The rest of a response whose worker turned inactive: read whole, the
    // worker let go, then delivered. `held` bytes are in hand already.
    void relay_buffered(const char* held, std::uint64_t held_size, std::uint64_t remaining);
    bool stays_open() const;
    void end_connection();

    void wait_for_worker(int timeout_ms);
    // The client socket's time-out, set only when it changes.
    void set_client_timeout(int seconds);
    // Throw the time-out of the request, or of its response, once it is up.
    void throw_if_request_overdue() const;
    void throw_if_response_overdue() const;

    const std::shared_ptr<endpoint_t> endpoint;
    const endpoint_config_t& config;
    const std::unique_ptr<zyl::net::socket_t> client;
    const connection_limit_t::slot_t slot;
    const std::string ip;
    const int port;

    // The request header with what came with it, later the response header
    // and each relayed chunk; and a chunk buffer for body files. On the heap,
    // so the connection thread's stack stays small.
    std::unique_ptr<char[]> buffer;
    std::unique_ptr<char[]> scratch;
    int buffered = 0;
    // Bytes that came behind the last request: the start of the next one.
    std::vector<char> pipelined;
    bool first_request = true;

    // The request being served, made anew as each request begins.
    std::optional<relayed_request_t> current;

    // The worker and its data connection outlive a request: the next one of
    // the same handler keeps them while the worker stays active.
    worker_lease_t worker;
    int worker_handler = -1;
    std::unique_ptr<zyl::net::socket_t> data_connection;
    bool reply_408 = false;
    int client_timeout = -1;
};

}  // namespace application
