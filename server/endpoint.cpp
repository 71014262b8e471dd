/*
 * Starts an endpoint in two phases. run builds one worker pool per handler, adds its process pairs
 * and starts them, then binds each configured listener and gives it an accept thread. Each accept
 * thread waits for a readable listener, takes a slot from the connection limit, accepts, and hands
 * client and slot to a detached connection thread that keeps the endpoint alive through
 * shared_from_this. stop, also called by the destructor, sets stopping, wakes and joins the accept
 * threads before closing their sockets, then stops the pools. cancel needs no lock and only makes
 * a running run return early.
 */
#include "server/endpoint.h"

#include "server/client_connection.h"
#include "server/routing.h"
#include "server/worker_command.h"
#include "support/except.h"
#include "support/logger.h"

#include <boost/thread/thread.hpp>

#include <chrono>
#include <exception>
#include <thread>

namespace application {

namespace {

// A connection keeps its buffers on the heap; its own frames are small.
constexpr std::size_t connection_stack_size = 262144;

// A listener that keeps failing must not spin.
constexpr auto accept_retry_pause = std::chrono::milliseconds(100);
// How long the accept loop waits for room before it looks at `stopping`.
constexpr auto admission_step = std::chrono::milliseconds(100);
// The same step as a plain millisecond count, the form wait_readable is given.
constexpr int admission_ms = static_cast<int>(admission_step.count());
// Out of descriptors: accept again once a connection ends, or after this.
constexpr auto descriptor_wait = std::chrono::seconds(1);

std::unique_ptr<zyl::net::socket_t> make_listener(const std::string& address, int port) {
    // An address of "none" turns that family off; run, stop and listening_port all skip the null
    // listener.
    if (address == "none") return nullptr;
    return zyl::net::make_socket(address.c_str(), port);
}

const std::vector<std::string>& slot_options(const handler_config_t& handler, int process) {
    static const std::vector<std::string> none;
    // A handler with fewer option lists than worker processes gives the rest an empty list; the
    // static keeps the returned reference valid.
    return process < static_cast<int>(handler.nodeOptions.size()) ? handler.nodeOptions[process] : none;
}

}  // namespace

endpoint_t::endpoint_t(const server_config_t& server, const free_ports_t& ports, int index,
                       std::shared_ptr<event_server_t> bus, std::shared_ptr<connection_limit_t> shared_limit)
    : server_name(server.serverName),
      main_server(server.mainServer),
      config(server.endpoints.at(static_cast<std::size_t>(index))),
      free_ports(ports),
      bus(std::move(bus)),
      limit(shared_limit ? std::move(shared_limit)
                         : connection_limit_t::from_process_limit(static_cast<std::size_t>(config.slots()))) {
    listener4 = make_listener(config.bind4, config.port);
    listener6 = make_listener(config.bind6, config.port);
}

endpoint_t::~endpoint_t() {
    try {
        stop();
    } catch (...) {
    }
}

void endpoint_t::run() {
    // run holds this mutex throughout, so a stop on another thread waits until run has created its
    // accept threads before it joins them.
    std::lock_guard lock(mutex);
    if (stopping) return;
    g_log << "Running processes...";
    const auto environment = worker_environment();
    for (const handler_config_t& h : config.handlers) {
        if (cancelled) return;
        auto pool =
            std::make_shared<subprocesses_t>(free_ports, h.maxMemory, h.maxMemoryLongRequest, h.name, server_name, bus);
        {
            std::unique_lock write(handlers_mutex);
            // The pool is listed before its workers start, so a concurrent cancel can reach it.
            // pools follows the order of config.handlers, which is what pool_at's index relies on.
            handlers[h.name] = pool;
            pools.push_back(pool);
        }
        // Pair numbers run on across both loops. With processes 2 and processesLongRequests 1, the
        // normal pairs are 0 and 1 and the long-request pair is 2. Pair p takes option lists 2p
        // and 2p+1 for its two processes.
        int pair = 0;
        for (const bool long_request : {false, true}) {
            const int count = long_request ? h.processesLongRequests : h.processes;
            const get_node_options node_options(h, long_request);
            for (int i = 0; i < count; ++i, ++pair) {
                pool->add_process_pair("node", worker_arguments(server_name, main_server, h, pair, false, long_request),
                                       worker_arguments(server_name, main_server, h, pair, true, long_request),
                                       environment, node_options(slot_options(h, 2 * pair)),
                                       node_options(slot_options(h, 2 * pair + 1)), h.user.c_str(), h.password.c_str(),
                                       h.startTimeout, h.stopTimeout, !long_request);
            }
        }
        // A cancel that came before the pool was listed has missed it.
        if (cancelled) return;
        pool->start_all();
    }
    if (cancelled) return;

    auto listen = [&](const std::unique_ptr<zyl::net::socket_t>& listener, const std::string& address,
                      std::thread& thread) {
        if (!listener) return;
        g_log << "Listening started " << address << " with port " << listener->get_port();
        listener->set_reuse_address(true);
        listener->bind();
        listener->listen(config.listenQueue);
        // The thread gets a raw pointer; the socket stays alive because stop joins the thread
        // before closing it and the unique_ptr lives as long as the endpoint.
        thread = std::thread(&endpoint_t::accept_loop, this, listener.get());
    };
    listen(listener4, config.bind4, accept4);
    // Both families answer on one port, also when the kernel picked it.
    if (config.port == 0 && listener4 && listener6) listener6 = make_listener(config.bind6, listener4->get_port());
    listen(listener6, config.bind6, accept6);
}

int endpoint_t::listening_port() const {
    if (listener4) return listener4->get_port();
    if (listener6) return listener6->get_port();
    return config.port;
}

void endpoint_t::cancel() {
    // The flag is set before the pools are read. A pool listed after this loop still sees it at
    // run's check before start_all.
    cancelled = true;
    std::shared_lock read(handlers_mutex);
    for (const auto& pool : pools) pool->cancel();
}

void endpoint_t::stop() {
    std::lock_guard lock(mutex);
    if (stopping) return;
    // The flag makes stop run once, so the call from the destructor after an explicit stop does
    // nothing.
    stopping = true;
    // Wakes the blocked accepts; the descriptors are closed only once no
    // thread uses them any more.
    if (listener4) listener4->shutdown();
    if (listener6) listener6->shutdown();
    if (accept4.joinable()) accept4.join();
    if (accept6.joinable()) accept6.join();
    if (listener4) listener4->close(false);
    if (listener6) listener6->close(false);

    // Handlers whose pool run never created, after a cancel, are skipped by the find.
    std::shared_lock read(handlers_mutex);
    for (const handler_config_t& h : config.handlers) {
        auto it = handlers.find(h.name);
        if (it != handlers.end()) it->second->stop_all();
    }
}

// A client is accepted only when there is room for it: beyond that it waits
// in the backlog, and so does everyone while descriptors have run out.
void endpoint_t::accept_loop(zyl::net::socket_t* listener) {
    while (!stopping) {
        connection_limit_t::slot_t slot;
        try {
            // Room is taken only for a client that is there: an idle listener
            // holding it would keep it from the listeners whose clients wait.
            if (!zyl::net::wait_readable(*listener, admission_ms)) continue;
            // An empty slot means a timeout or stopping; the loop then checks stopping again.
            slot = limit->admit(stopping, admission_step);
            if (!slot) continue;
            auto client = listener->accept();
            boost::thread::attributes attributes;
            attributes.set_stack_size(connection_stack_size);
            boost::thread connection(
                attributes, [self = shared_from_this(), client = std::move(client), slot = std::move(slot)]() mutable {
                    client_connection_t(std::move(self), std::move(client), std::move(slot)).run();
                });
            connection.detach();
        } catch (const zyl::except::filelimit& e) {
            // Once stopping is set, any failure ends the loop without logging.
            if (stopping) break;
            log_accept_error(e, true);
            // The place is given back before wait_for_release takes its snapshot of the release
            // count, so this loop's own release does not end the wait at once.
            slot = {};
            limit->wait_for_release(descriptor_wait);
        } catch (const std::exception& e) {
            if (stopping) break;
            log_accept_error(e, false);
            std::this_thread::sleep_for(accept_retry_pause);
        } catch (...) {
            if (stopping) break;
            g_err << "Unknown Exception in accept";
            std::this_thread::sleep_for(accept_retry_pause);
        }
    }
}

void endpoint_t::log_accept_error(const std::exception& error, bool out_of_descriptors) {
    if (!out_of_descriptors) {
        g_err << "Accept error: " << error.what();
    } else if (descriptor_warnings.allow()) {
        g_err << "Accept error: " << error.what() << " (" << limit->in_use()
              << " client connections open; new clients wait until descriptors are free)";
    }
}

std::shared_ptr<subprocesses_t> endpoint_t::pool(const std::string& handler_name) const {
    std::shared_lock read(handlers_mutex);
    auto it = handlers.find(handler_name);
    // An unknown name gives null, which restart_handler then ignores.
    return it == handlers.end() ? nullptr : it->second;
}

void endpoint_t::restart_handler(std::string name) {
    if (auto found = pool(name)) found->request_restart();
}

void endpoint_t::restart_all() {
    std::shared_lock read(handlers_mutex);
    // The read lock is held while each pool is asked to restart, so run cannot add a pool midway.
    for (const auto& [name, pool] : handlers) pool->request_restart();
}

void endpoint_t::collect_targets(std::vector<process_address_t>& targets, bool only_active, bool blocking, int pair,
                                 std::string handler_filter, std::string sender_handler, int sender_index) {
    std::shared_lock read(handlers_mutex);
    for (const auto& [name, pool] : handlers)
        pool->collect_targets(targets, only_active, blocking, pair, handler_filter, sender_handler, sender_index);
}

void endpoint_t::release_targets(const std::vector<process_address_t>& targets, bool blocking) {
    std::shared_lock read(handlers_mutex);
    for (const auto& [name, pool] : handlers) pool->release_targets(targets, blocking);
}

int endpoint_t::select_handler(const http_header_t& request) const {
    return application::select_handler(config.handlers, request);
}

}  // namespace application
