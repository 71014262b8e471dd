#pragma once
// The event bus of one server: its I/O thread, the map of ready links, the
// messages awaiting answers, pause and resume of blocking events, the
// synchronous request API for other threads and the event lock manager.
//
// Every bus coroutine runs on the one I/O thread. Other threads enter only
// through run/stop/announce_ready, send_message and the pause operations.
// Lock order where several are held: state_mutex, messages_mutex,
// clients_mutex, a client's mutex. servers_mutex, tokens_mutex and a
// reconnection state's mutex are taken alone. pause_mutex comes before
// paused_messages_mutex, which comes before the host's locks: a blocking
// event is counted under it.

#include "event_bus/bus_host.h"
#include "event_bus/bus_timing.h"
#include "event_bus/client.h"
#include "event_bus/locker.h"
#include "event_bus/message.h"
#include "event_bus/states.h"
#include "support/rate_limit.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/property_tree/ptree.hpp>

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

namespace application {

struct route_plan_t;

class event_server_t {
public:
    using client_t = event_server::client_t;
    using message_t = event_server::message_t;
    using message_item_t = event_server::message_item_t;
    using client_ptr = std::shared_ptr<client_t>;
    using message_ptr = std::shared_ptr<message_t>;
    using delivery_list_t = std::vector<std::pair<process_address_t, client_ptr>>;

    event_server_t(bus_host_i* server, int inner_control_port);
    ~event_server_t();
    event_server_t(const event_server_t&) = delete;
    event_server_t& operator=(const event_server_t&) = delete;

    // Lifecycle (main thread).
    void run();
    void announce_ready();
    void stop();
    bool is_stopping() const { return stopping.load(std::memory_order_acquire); }

    // Synchronous requests of other threads to one worker: the answer body
    // replaces the request. Throws std::runtime_error on every failure.
    void send_message(boost::property_tree::ptree& tree, const std::string& handler, int process_index, int timeout);
    void send_message(const std::string& event_name, std::string& body, const std::string& handler, int process_index,
                      int timeout);

    // Delivery of blocking events: pause_events and resume_events bracket a
    // pause on one thread; events_pause_t holds one for a scope.
    void pause_events();
    void clear_pause();
    void resume_events();
    void log_active_messages();

    boost::asio::io_context& context() { return io_context; }
    bus_host_i* host() const { return server; }
    int control_port() const { return inner_control_port; }
    // The registered link under an address (tests and diagnostics).
    client_ptr find_client(const process_address_t& address);
    size_t pending_count();
    // The cluster's servers as this server knows them now.
    std::vector<server_info_t> cluster_servers();

    // Every move of a link's state, from client_t::move_to on the bus thread.
    void on_link_moved(client_t& link, event_server::link_state_t from, event_server::link_state_t to);

    // How long a handshake request waits for the peer's answer; tests make it
    // shorter.
    void set_handshake_answer_limit(std::chrono::milliseconds limit) { handshake_answer_limit = limit; }
    // Called while a listener admits a link, right before the link's reader
    // starts; tests make it throw. Set before the bus runs.
    void set_admission_fault(std::function<void(link_kind_t)> fault) { admission_fault = std::move(fault); }
    // Links on the cluster port that have not yet been accepted.
    size_t links_awaiting_handshake() const { return unaccepted_peer_links.load(std::memory_order_relaxed); }

private:
    friend class event_server::locker_sender_t;
    friend class events_pause_t;

    using reconnection_ptr = std::shared_ptr<reconnection_state_t>;

    // A request that its link left unanswered within the time it was given.
    struct request_timeout : std::runtime_error {
        using std::runtime_error::runtime_error;
    };

    void locker_add_client(const process_address_t& address);
    void locker_remove_client(const process_address_t& address);

    // Start-up (main thread).
    server_info_t start_main_server(const std::vector<server_info_t>& list);
    server_info_t start_secondary_server();
    void connect_peers(const std::vector<server_info_t>& list, const server_info_t& own);
    void wait_for_reverse_links();
    // Waits while the condition holds, the bus runs and no stop was asked.
    void wait_on_state(reconnection_state_t& state, const std::function<bool()>& waiting);
    void wait_until_started(const std::shared_ptr<running_state_t>& state);
    bool start_cancelled() const { return stopping || server->stop_requested(); }

    // Listeners.
    void start_incoming_listener(const server_info_t& own);
    boost::asio::awaitable<void> co_start_incoming_listener(server_info_t own);
    // Runs a listener and reports its start, or the failure to start.
    boost::asio::awaitable<void> run_listener(boost::asio::awaitable<void> listener,
                                              std::shared_ptr<running_state_t> state);
    boost::asio::awaitable<void> listen_control(std::shared_ptr<running_state_t> state);
    boost::asio::awaitable<void> listen_incoming(server_info_t own, std::shared_ptr<running_state_t> state);
    boost::asio::awaitable<void> init_watchdog(client_ptr client);
    void say_unready_link();
    boost::asio::awaitable<void> say_unready_link_count();
    void open_acceptor(boost::asio::ip::tcp::acceptor& acceptor, const boost::asio::ip::tcp::endpoint& endpoint);
    boost::asio::awaitable<void> accept_links(boost::asio::ip::tcp::acceptor& acceptor, link_kind_t kind);
    void admit_link(boost::asio::ip::tcp::socket socket, link_kind_t kind, zyl::rate_limit_t& failures);
    boost::asio::awaitable<void> wait_for_link_end(std::chrono::milliseconds most);
    void wake_accept_loops();
    // Makes the system close a link between servers whose peer went silent.
    void watch_cluster_link(boost::asio::ip::tcp::socket& socket);
    // Opens this secondary server's cluster port once the main server has
    // said where it is.
    boost::asio::awaitable<void> open_cluster_port_once(reconnection_state_t* state, int port, std::string address);

    // Outgoing links to peer servers.
    boost::asio::awaitable<void> keep_linked(reconnection_ptr state, bool query);
    boost::asio::awaitable<void> reconnect(reconnection_ptr state, bool query);
    boost::asio::awaitable<void> connect_outgoing(reconnection_ptr state, bool query);
    boost::asio::awaitable<std::string> open_link(client_ptr link, reconnection_state_t& state);
    void bind_own_address(boost::asio::ip::tcp::socket& socket, const boost::asio::ip::tcp::endpoint& remote,
                          reconnection_state_t& state);
    std::optional<boost::asio::ip::address> own_listed_address();
    boost::asio::awaitable<void> complete_link(client_ptr link, reconnection_ptr state, bool query);
    boost::asio::awaitable<void> until_ended(client_ptr link);
    boost::asio::awaitable<void> query_own_address(client_ptr link, reconnection_ptr state);
    boost::property_tree::ptree handshake_body(const std::string& name) const;
    boost::asio::awaitable<void> request_connection(client_ptr link);
    boost::asio::awaitable<void> fetch_server_list(client_ptr link);
    void register_link(const client_ptr& link);
    void record_success(reconnection_state_t& state);
    void record_failure(reconnection_state_t& state, const std::string& text, attempt_outcome_t outcome);
    void settle_attempt(reconnection_state_t& state);
    void log_connection_wait(reconnection_state_t* state, std::string error_text);
    // A handshake request that fails with request_timeout when the peer does
    // not answer in time; the answer replaces the tree.
    boost::asio::awaitable<void> handshake_request(client_ptr link, boost::property_tree::ptree& tree);
    // A timer that calls on_expiry after the time unless it is cancelled
    // first. An expiry already on its way when the timer is cancelled still
    // calls it, so on_expiry looks whether there is anything left to do.
    std::shared_ptr<boost::asio::steady_timer> arm_deadline(std::chrono::steady_clock::duration after,
                                                            std::function<void()> on_expiry);
    void spawn_ready_notifier(client_ptr link);
    void announce_again(const std::string& peer);
    boost::asio::awaitable<void> ready_notifier(client_ptr link);
    bool reverse_link_ready(const process_address_t& outgoing);

    // Links.
    boost::asio::awaitable<void> read_connection(client_ptr client, link_kind_t type);
    boost::asio::awaitable<void> dispatch_message(client_ptr client, message_ptr message, link_kind_t type);
    void on_client_disconnected(const client_ptr& client);
    void notify_links(const std::vector<client_ptr>& links);
    void complete_local(const message_ptr& message);
    void fail_as_broken(const message_ptr& message);

    // Messages.
    boost::asio::awaitable<void> process_message(client_ptr client, message_ptr message, link_kind_t type);
    message_ptr collect_answer(const client_ptr& client, const message_ptr& answer, bool ready);
    bool register_pending(const message_ptr& message);
    void admit_during_handshake(const client_t& client, const message_t& message);
    bool held_while_paused(const client_ptr& client, const message_ptr& message, const route_plan_t& plan);
    void count_targets(const client_t& client, message_t& message, const route_plan_t& plan);
    boost::asio::awaitable<bool> take_event_lock(client_ptr client, message_ptr message);
    boost::asio::awaitable<bool> run_system_message(client_ptr client, message_ptr message, link_kind_t type);
    boost::asio::awaitable<void> route_message(message_ptr message, bool for_remote);
    delivery_list_t delivery_list(const message_t& message, bool for_remote);
    std::string missing_required_server(const message_t& message, const delivery_list_t& list);
    void drop_unreachable(const message_ptr& message, const process_address_t& address);
    boost::asio::awaitable<void> process_system_message(client_ptr client, message_ptr message, link_kind_t type);
    // One system message on its way: the answer is its body as the handler
    // leaves it.
    struct system_request_t {
        client_ptr client;
        message_ptr message;
        boost::property_tree::ptree body;
        link_kind_t type;
    };
    using system_handler_t = boost::asio::awaitable<void> (event_server_t::*)(system_request_t&);
    using system_table_t = std::unordered_map<std::string_view, system_handler_t>;
    static const system_table_t& system_handlers();
    boost::asio::awaitable<void> on_restart_processes(system_request_t& request);
    boost::asio::awaitable<void> on_peer_ready(system_request_t& request);
    boost::asio::awaitable<void> on_get_port(system_request_t& request);
    boost::asio::awaitable<void> on_initialize_connection(system_request_t& request);
    boost::asio::awaitable<void> on_get_environment(system_request_t& request);
    boost::asio::awaitable<void> on_lock_event(system_request_t& request);
    boost::asio::awaitable<void> on_unlock_event(system_request_t& request);
    void accept_connection(const client_ptr& client, const boost::property_tree::ptree& body, link_kind_t type);
    boost::asio::awaitable<void> mark_peer_ready(client_ptr incoming);
    bool accept_peer(const client_ptr& client, const process_address_t& identity, const std::string& self_token,
                     const std::string& token);
    // True when a refusal of this address for this reason may be said now.
    bool warn_about_refusal(const char* reason, const std::string& address);
    void replace_body(message_t& message, const boost::property_tree::ptree& body);
    bool is_main_server() const { return server->bus_config().is_main(); }

    // Answers and writes.
    boost::asio::awaitable<void> send_response(message_ptr message);
    boost::asio::awaitable<void> send_error_response(message_ptr message, std::string text);
    boost::asio::awaitable<void> refuse_message(message_ptr message, std::string text);
    boost::asio::awaitable<void> deliver_answer(message_ptr message);
    boost::asio::awaitable<void> release_event_lock(message_ptr message);
    boost::asio::awaitable<boost::system::error_code> write_packet(client_ptr client, std::vector<char> bytes);
    boost::asio::awaitable<void> write_message(client_ptr client, message_ptr message);
    boost::asio::awaitable<void> send_sequential(delivery_list_t clients, message_ptr message);

    // Requests of this server's own coroutines. With a limit, a request left
    // unanswered that long fails with request_timeout.
    boost::asio::awaitable<void> co_send_message(client_ptr client, boost::property_tree::ptree& tree,
                                                 std::chrono::steady_clock::duration limit = {});
    // Takes a request of this server's own that nobody waits for any more out
    // of the pending table, so a late answer finds nothing.
    void forget_request(const message_ptr& message);
    boost::asio::awaitable<void> send_to_server(std::string server_name, boost::property_tree::ptree& tree);

    message_ptr make_request(const client_ptr& client, const process_address_t& to, std::string body,
                             const std::string& server_name, const std::string& handler, int process_index,
                             bool system);
    void register_request(const message_ptr& message);
    void wait_for_answer(const message_ptr& message, const std::string& event_name, int timeout);
    message_ptr request_worker(const std::string& event_name, std::string body, const std::string& handler,
                               int process_index, int timeout);
    void spawn(boost::asio::awaitable<void> task);

    // The pause, for the bracket above and events_pause_t.
    void set_paused(bool value);
    void restart_held_back();

    std::atomic<bool> stopping{false};
    std::atomic<bool> started{false};
    std::mutex state_mutex;
    const int inner_control_port;
    std::thread io_thread;
    bus_host_i* server;

    // Declared before everything that uses it, so it is destroyed last: its
    // pending coroutine frames are dropped once the rest is gone.
    boost::asio::io_context io_context;

    std::recursive_mutex messages_mutex;
    std::shared_mutex clients_mutex;
    std::unordered_map<process_address_t, client_ptr, process_address_hash_t> clients;
    std::map<std::string, message_ptr> pending_messages;
    std::recursive_mutex paused_messages_mutex;
    std::mutex pause_mutex;
    std::vector<server_info_t> servers;
    std::shared_mutex servers_mutex;
    std::atomic<bool> paused{false};
    // Held-back messages in arrival order.
    std::deque<message_item_t> paused_messages;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_guard;
    std::mutex tokens_mutex;
    std::map<std::string, std::string> self_tokens;
    std::map<std::string, std::string> external_tokens;
    std::unique_ptr<event_server::locker_i> locker;

    // Bus thread only.
    std::chrono::milliseconds handshake_answer_limit{event_server::handshake_limit};
    // Links on the cluster port that have not been accepted yet; read by
    // other threads too.
    std::atomic<size_t> unaccepted_peer_links{0};
    static constexpr size_t unaccepted_peer_link_limit = 64;
    zyl::rate_limit_t crowd_warnings{std::chrono::minutes(1)};
    // Links closed for want of a handshake: each said, up to 10 a minute.
    zyl::burst_limit_t unready_link_lines{10, std::chrono::minutes(1)};
    std::function<void(link_kind_t)> admission_fault;
    // Accept loops waiting for a link to end.
    std::vector<boost::asio::steady_timer*> link_end_waiters;
    // When each reason and address of a refusal was last named.
    std::unordered_map<std::string, std::chrono::steady_clock::time_point> refusal_warnings;
};

}  // namespace application
