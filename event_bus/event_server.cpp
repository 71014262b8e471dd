#include "event_bus/event_server.h"
#include "event_bus/bus_timing.h"

#include "support/logger.h"
#include "support/os/thread_name.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <algorithm>
#include <chrono>

namespace application {

namespace asio = boost::asio;

namespace {

// How often the start-up waits look at a stop request.
constexpr auto start_up_poll = std::chrono::milliseconds(100);

const server_info_t* find_server(const std::vector<server_info_t>& list, const std::string& name) {
    auto it = std::find_if(list.begin(), list.end(), [&](const server_info_t& s) { return s.name == name; });
    return it == list.end() ? nullptr : &*it;
}

}  // namespace

event_server_t::event_server_t(bus_host_i* server, int inner_control_port)
    : inner_control_port(inner_control_port),
      server(server),
      work_guard(asio::make_work_guard(io_context)),
      locker(std::make_unique<event_server::locker_t>(io_context, this, server->bus_config().main_server)) {}

event_server_t::~event_server_t() {
    try {
        stop();
    } catch (...) {
    }
    if (io_thread.joinable()) {
        if (io_thread.get_id() == std::this_thread::get_id())
            io_thread.detach();
        else
            io_thread.join();
    }
    // Links and messages go before the I/O context, which then drops the
    // frames of the coroutines that were still suspended.
    std::unique_lock clients_lock(clients_mutex);
    clients.clear();
    clients_lock.unlock();
    std::lock_guard messages_lock(messages_mutex);
    pending_messages.clear();
    paused_messages.clear();
}

void event_server_t::spawn(asio::awaitable<void> task) { asio::co_spawn(io_context, std::move(task), asio::detached); }

// A main server opens its cluster port (when it has peers) before anything
// else; a secondary server first needs its main server, which tells it where
// its own cluster port is and which servers make up the cluster. Then every
// server links to the others, listens for its workers, and waits until each
// of its ready links to a peer has that peer's link back.
void event_server_t::run() {
    std::lock_guard state_lock(state_mutex);
    if (stopping) throw std::runtime_error("FAST STOP");
    io_thread = std::thread([this] {
        zyl::os::name_this_thread("zyl-bus");
        io_context.run();
    });

    const auto& config = server->bus_config();
    const server_info_t own = config.is_main() ? start_main_server(config.servers) : start_secondary_server();
    std::vector<server_info_t> list;
    {
        std::shared_lock lock(servers_mutex);
        list = servers;
    }
    connect_peers(list, own);

    auto state = std::make_shared<running_state_t>();
    spawn(run_listener(listen_control(state), state));
    wait_until_started(state);
    wait_for_reverse_links();
}

server_info_t event_server_t::start_main_server(const std::vector<server_info_t>& list) {
    const server_info_t* own = find_server(list, server->bus_config().main_server);
    if (!own) throw std::runtime_error("Can't find a self externall event server connection info in config files");
    const server_info_t self = *own;
    {
        std::unique_lock lock(servers_mutex);
        servers = list;
    }
    // A main server alone opens no cluster port.
    if (list.size() > 1) start_incoming_listener(self);
    return self;
}

server_info_t event_server_t::start_secondary_server() {
    const auto& config = server->bus_config();
    const server_info_t* main = find_server(config.servers, config.main_server);
    if (!main) throw std::runtime_error("Can't find a self externall event server connection info in config files");

    auto state = std::make_shared<reconnection_state_t>();
    state->peer = *main;
    state->on_address = [this](reconnection_state_t* link, int port, std::string address) {
        return open_cluster_port_once(link, port, std::move(address));
    };
    spawn(keep_linked(state, true));
    wait_on_state(*state, [&] { return !state->connected && state->error.empty(); });
    {
        std::lock_guard lock(state->mutex);
        if (!state->error.empty()) throw std::runtime_error(state->error);
    }
    if (start_cancelled()) throw std::runtime_error("FAST STOP");

    std::shared_lock lock(servers_mutex);
    const server_info_t* own = find_server(servers, config.server_name);
    if (!own) throw std::runtime_error("Can't find the server connection info in the main server configuration");
    return *own;
}

// One link to every other server, the main server's excepted on a secondary
// server (its link is up already). Each wait ends once the first attempt has
// settled: the link stands, or the peer could not be reached and is retried
// in the background.
void event_server_t::connect_peers(const std::vector<server_info_t>& list, const server_info_t& own) {
    const auto& config = server->bus_config();
    for (const auto& peer : list) {
        if (peer.name == own.name || peer.name == config.server_name || peer.name == config.main_server) continue;
        auto state = std::make_shared<reconnection_state_t>();
        state->peer = peer;
        spawn(keep_linked(state, false));
        wait_on_state(*state, [&] { return state->connecting; });
        if (start_cancelled()) throw std::runtime_error("FAST STOP");
    }
}

void event_server_t::wait_on_state(reconnection_state_t& state, const std::function<bool()>& waiting) {
    std::unique_lock lock(state.mutex);
    while (!start_cancelled() && waiting()) state.condition.wait_for(lock, start_up_poll);
}

// Every outgoing link that is ready now must see its peer's link back before
// this server goes on; a link that went or was replaced meanwhile counts no
// more.
void event_server_t::wait_for_reverse_links() {
    std::vector<std::pair<process_address_t, client_ptr>> waiting;
    {
        std::shared_lock lock(clients_mutex);
        for (const auto& [address, link] : clients)
            if (address.type == link_kind_t::outgoing && link->is_ready()) waiting.emplace_back(address, link);
    }
    while (!waiting.empty()) {
        if (start_cancelled()) throw std::runtime_error("FAST STOP");
        std::this_thread::sleep_for(event_server::poll_step);
        std::shared_lock lock(clients_mutex);
        std::erase_if(waiting, [&](const auto& entry) {
            auto it = clients.find(entry.first);
            if (it == clients.end() || it->second != entry.second) return true;
            auto reverse = clients.find(process_address_t{link_kind_t::incoming, entry.first.handler,
                                                          entry.first.process_index, entry.first.server});
            return reverse != clients.end() && reverse->second->is_ready();
        });
    }
}

void event_server_t::wait_until_started(const std::shared_ptr<running_state_t>& state) {
    while (!state->started.load(std::memory_order_acquire)) {
        if (server->stop_requested()) throw std::runtime_error("FAST STOP");
        std::this_thread::sleep_for(event_server::poll_step);
    }
    if (!state->error.empty()) throw std::runtime_error(state->error);
}

void event_server_t::announce_ready() {
    started = true;
    std::vector<client_ptr> outgoing;
    {
        std::unique_lock lock(clients_mutex);
        for (const auto& [address, link] : clients)
            if (address.type == link_kind_t::outgoing) outgoing.push_back(link);
    }
    for (auto& link : outgoing) spawn_ready_notifier(link);
}

void event_server_t::stop() {
    std::lock_guard state_lock(state_mutex);
    if (stopping) return;
    std::vector<client_ptr> links;
    {
        std::lock_guard messages_lock(messages_mutex);
        stopping = true;
        std::shared_lock clients_lock(clients_mutex);
        for (auto& [address, client] : clients) links.push_back(client);
    }
    notify_links(links);
    work_guard.reset();
    io_context.stop();
    if (io_thread.joinable() && io_thread.get_id() != std::this_thread::get_id()) io_thread.join();
}

void event_server_t::notify_links(const std::vector<client_ptr>& links) {
    for (const auto& link : links) {
        std::unique_lock lock(link->mutex);
        link->condition.notify_all();
    }
}

event_server_t::client_ptr event_server_t::find_client(const process_address_t& address) {
    std::shared_lock lock(clients_mutex);
    auto it = clients.find(address);
    return it == clients.end() ? nullptr : it->second;
}

size_t event_server_t::pending_count() {
    std::lock_guard lock(messages_mutex);
    return pending_messages.size();
}

std::vector<server_info_t> event_server_t::cluster_servers() {
    std::shared_lock lock(servers_mutex);
    return servers;
}

// The lock manager knows exactly the links that are ready; a cluster-port
// link that leaves its handshake, either way, makes room for another.
void event_server_t::on_link_moved(client_t& link, event_server::link_state_t from, event_server::link_state_t to) {
    using event_server::link_state_t;
    const bool was_ready = from == link_state_t::ready || from == link_state_t::announced;
    if (to == link_state_t::ready) locker_add_client(link.address);
    if (to == link_state_t::closed && was_ready) locker_remove_client(link.address);
    if (link.kind == link_kind_t::incoming && from == link_state_t::handshaking && unaccepted_peer_links > 0)
        --unaccepted_peer_links;
}

void event_server_t::locker_add_client(const process_address_t& address) {
    try {
        locker->add_client(address);
    } catch (const std::exception&) {
    }
}

void event_server_t::locker_remove_client(const process_address_t& address) {
    try {
        locker->remove_client(address);
    } catch (const std::exception&) {
    }
}

}  // namespace application
