// Routed round trips through the event bus.
//
// Local: an event server runs in this process. E echo workers and S senders
// connect to its control port as ordinary worker links; every sender sends
// requests to the "echo" handler, the bus routes each to one echo worker (one
// pair per worker, so exactly one destination) and returns its answer.
// Cross-server: a second event server runs as a secondary server linked to
// the first; the senders connect to it and name the main server, so every
// request and answer also crosses the link between the two servers.
// Prints round trips per second and p50/p99 latency for each.
//
//   bus_bench [senders=1,8,64] [seconds=3] [echo_workers=4]

#include "event_bus/event_server.h"
#include "support/logger.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <sstream>
#include <thread>
#include <tuple>
#include <vector>

namespace asio = boost::asio;
using application::message_header_t;
using application::process_address_t;
using asio::ip::tcp;
using clock_type = std::chrono::steady_clock;

namespace {

class bench_host_t : public application::bus_host_i {
public:
    bench_host_t(const std::string& name, std::vector<server_info_t> servers, int echo_workers)
        : echo_workers(echo_workers) {
        config.server_name = name;
        config.main_server = "main";
        config.servers = std::move(servers);
    }
    const application::bus_config_t& bus_config() const override { return config; }
    void restart_processes(std::string, const std::string&) override {}
    // Pair k of the echo handler is worker 2k; a request names its pair.
    void collect_targets(std::vector<process_address_t>& targets, bool, bool, int pair, std::string handler_filter,
                         std::string, int) override {
        if (handler_filter != "echo") return;
        for (int k = 0; k < echo_workers; ++k)
            if (pair == -1 || pair == k)
                targets.push_back(process_address_t{application::link_kind_t::worker, "echo", 2 * k, "main"});
    }
    void release_targets(const std::vector<process_address_t>&, bool) override {}
    void request_stop() override {}
    bool stop_requested() const override { return false; }

    application::bus_config_t config;
    int echo_workers;
};

std::string packet(message_header_t h, const std::string& body) {
    h.size = static_cast<uint32_t>(body.size());
    std::string out(application::header_size, '\0');
    application::write_message_header(out.data(), h);
    return out + body;
}

struct link_t {
    asio::io_context ctx;
    tcp::socket socket{ctx};

    explicit link_t(int port) {
        socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
        socket.set_option(tcp::no_delay(true));
    }

    void write(const std::string& bytes) { asio::write(socket, asio::buffer(bytes)); }

    // One packet: header, then payload.
    std::pair<message_header_t, std::string> read() {
        char raw[application::header_size];
        asio::read(socket, asio::buffer(raw));
        message_header_t h;
        application::parse_message_header(h, raw);
        std::string payload(h.size, '\0');
        asio::read(socket, asio::buffer(payload));
        return {h, payload};
    }

    void handshake(const std::string& handler, int index, const std::string& server) {
        message_header_t h;
        h.id = application::make_message_id();
        h.system = h.sequential = true;
        h.handler = handler;
        h.server = server;
        h.process_index = index;
        write(packet(h, "{\"name\":\"zylserver_initiaize_connection\",\"handler\":\"" + handler +
                            "\",\"process_index\":\"" + std::to_string(index) + "\",\"server\":\"" + server + "\"}"));
        read();
    }
};

// A port the kernel picks for a moment.
int free_port() {
    asio::io_context ctx;
    tcp::acceptor probe(ctx, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    return probe.local_endpoint().port();
}

struct result_t {
    double per_second;
    double p50_us;
    double p99_us;
    size_t count;
};

// Senders on the control port of `server`, sending to the echo workers of
// `target` (the same server, or the main server from a secondary one).
result_t run(int port, const std::string& server, const std::string& target, int senders, int echo_workers,
             double seconds) {
    std::atomic<bool> stop{false};
    std::vector<std::vector<double>> latencies(senders);
    std::vector<std::thread> threads;
    std::atomic<int> ready{0};
    for (int s = 0; s < senders; ++s) {
        threads.emplace_back([&, s] {
            link_t link(port);
            link.handshake("sender", 2 * s, server);
            ++ready;
            while (ready < senders) std::this_thread::yield();
            message_header_t h;
            h.handler = "echo";
            h.server = target;
            h.sequential = true;
            int n = 0;
            while (!stop) {
                h.id = application::make_message_id();
                h.process_index = (s + n++) % echo_workers;
                auto start = clock_type::now();
                link.write(packet(h, "{\"name\":\"bench\",\"n\":\"1\"}"));
                link.read();
                latencies[s].push_back(std::chrono::duration<double, std::micro>(clock_type::now() - start).count());
            }
        });
    }
    while (ready < senders) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    auto start = clock_type::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    stop = true;
    auto elapsed = std::chrono::duration<double>(clock_type::now() - start).count();
    for (auto& t : threads) t.join();

    std::vector<double> all;
    for (auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
    std::sort(all.begin(), all.end());
    auto pct = [&](double p) { return all.empty() ? 0.0 : all[std::min(all.size() - 1, size_t(p * all.size()))]; };
    return {all.size() / elapsed, pct(0.50), pct(0.99), all.size()};
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<int> levels{1, 8, 64};
    if (argc > 1) {
        levels.clear();
        std::stringstream in(argv[1]);
        for (std::string item; std::getline(in, item, ',');) levels.push_back(std::stoi(item));
    }
    double seconds = argc > 2 ? std::stod(argv[2]) : 3.0;
    int echo_workers = argc > 3 ? std::stoi(argv[3]) : 4;

    g_logger.set_level(log_level_t::test);
    const std::vector<server_info_t> servers{{"main", "127.0.0.1", free_port()}, {"s1", "127.0.0.1", free_port()}};
    const int main_port = free_port();
    const int secondary_port = free_port();
    bench_host_t main_host("main", servers, echo_workers);
    auto main_bus = std::make_shared<application::event_server_t>(&main_host, main_port);
    main_bus->run();
    bench_host_t secondary_host("s1", servers, 0);
    auto secondary_bus = std::make_shared<application::event_server_t>(&secondary_host, secondary_port);
    secondary_bus->run();
    main_bus->announce_ready();
    secondary_bus->announce_ready();

    std::atomic<bool> done{false};
    std::vector<std::unique_ptr<link_t>> echo_links;
    std::vector<std::thread> echo_threads;
    for (int k = 0; k < echo_workers; ++k) {
        echo_links.push_back(std::make_unique<link_t>(main_port));
        echo_links.back()->handshake("echo", 2 * k, "main");
        echo_threads.emplace_back([&, k] {
            auto& link = *echo_links[k];
            try {
                while (!done) {
                    auto [h, payload] = link.read();
                    h.answer = true;
                    link.write(packet(h, payload));
                }
            } catch (const std::exception&) {
            }
        });
    }
    // The secondary routes to the main server once the main server has
    // announced its link back.
    while (true) {
        auto link = secondary_bus->find_client(
            application::process_address_t{application::link_kind_t::outgoing, "", -1, "main"});
        if (link && link->peer_ready()) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }

    for (const auto& [title, port, server] :
         {std::tuple{"local", main_port, "main"}, std::tuple{"cross-server", secondary_port, "s1"}}) {
        std::printf("%s\n%-10s %14s %12s %12s %10s\n", title, "senders", "round trips/s", "p50 (us)", "p99 (us)",
                    "count");
        for (int senders : levels) {
            auto r = run(port, server, "main", senders, echo_workers, seconds);
            std::printf("%-10d %14.0f %12.1f %12.1f %10zu\n", senders, r.per_second, r.p50_us, r.p99_us, r.count);
        }
    }
    done = true;
    for (auto& link : echo_links) {
        boost::system::error_code ec;
        link->socket.shutdown(tcp::socket::shutdown_both, ec);
    }
    for (auto& t : echo_threads) t.join();
    secondary_bus->stop();
    main_bus->stop();
    return 0;
}
