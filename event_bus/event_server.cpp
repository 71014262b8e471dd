#include "event_bus/event_server.h"

#include "support/logger.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>

namespace application {

namespace asio = boost::asio;
using asio::ip::tcp;

event_server_t::event_server_t(bus_host_i* server, int inner_control_port)
    : inner_control_port(inner_control_port),
      server(server),
      work_guard(asio::make_work_guard(io_context)),
      locker(std::make_unique<event_server::locker_t>(io_context, this, server->get_config().mainServer)) {}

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

bool event_server_t::is_main_server() const {
    const auto& config = server->get_config();
    return config.serverName == config.mainServer || config.mainServer.empty();
}

void event_server_t::run() {
    std::lock_guard state_lock(state_mutex);
    if (stopping) throw std::runtime_error("FAST STOP");
    io_thread = std::thread([this] { io_context.run(); });

    const auto& config = server->get_config();
    std::vector<server_info_t> list = config.servers;
    if (is_main_server()) {
        auto self = std::find_if(list.begin(), list.end(),
                                 [&](const server_info_t& s) { return s.name == config.mainServer; });
        if (self == list.end())
            throw std::runtime_error("Can't find a self externall event server connection info in config files");
        {
            std::unique_lock lock(servers_mutex);
            servers = list;
        }
        // Links between servers are not part of this build: a server runs
        // alone, with its own entry as the only one in "servers".
        if (list.size() > 1)
            throw std::runtime_error("Links to other servers are not supported yet: \"servers\" must list only this server");
    } else {
        throw std::runtime_error("Links to other servers are not supported yet: this server must be its own \"mainServer\"");
    }

    auto state = std::make_shared<running_state_t>();
    spawn(start_control_listener(state));
    wait_until_started(state);
}

void event_server_t::wait_until_started(const std::shared_ptr<running_state_t>& state) {
    while (!state->started.load(std::memory_order_acquire)) {
        if (server->stop_requested()) throw std::runtime_error("FAST STOP");
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!state->error.empty()) throw std::runtime_error(state->error);
}

void event_server_t::announce_ready() { started = true; }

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

asio::awaitable<void> event_server_t::start_control_listener(std::shared_ptr<running_state_t> state) {
    try {
        co_await listen_control(state);
    } catch (const std::exception& e) {
        state->error = e.what();
    }
    state->started.store(true, std::memory_order_release);
}

asio::awaitable<void> event_server_t::listen_control(std::shared_ptr<running_state_t> state) {
    g_log << "Start listening control port " << inner_control_port << " for the local event server";
    auto executor = co_await asio::this_coro::executor;
    tcp::acceptor acceptor(executor);
    try {
        tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(inner_control_port));
        acceptor.open(endpoint.protocol());
        acceptor.set_option(tcp::acceptor::reuse_address(true));
        acceptor.bind(endpoint);
        acceptor.listen(asio::socket_base::max_listen_connections);
    } catch (const std::exception& e) {
        throw std::runtime_error(std::string("Error listening on local meessage port: ") + e.what());
    }
    state->started.store(true, std::memory_order_release);

    while (!stopping) {
        try {
            tcp::socket socket = co_await acceptor.async_accept(asio::use_awaitable);
            auto client = std::make_shared<client_t>(std::move(socket), io_context, this, 0);
            spawn(read_connection(client, 0));
        } catch (const std::exception& e) {
            if (stopping) break;
            g_err << "Server control accept error: " << e.what();
            server->request_stop();
            break;
        }
    }
}

}  // namespace application
