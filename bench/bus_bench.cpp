// Routed round trips through the event bus.
//
// An event server runs in this process. E echo workers and S senders connect
// to its control port as ordinary worker links; every sender sends requests
// to the "echo" handler, the bus routes each to one echo worker (one pair per
// worker, so exactly one destination) and returns its answer. Prints round
// trips per second and p50/p99 latency.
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
#include <vector>

namespace asio = boost::asio;
using asio::ip::tcp;
using application::message_header_t;
using application::process_address_t;
using clock_type = std::chrono::steady_clock;

namespace {

class bench_host_t : public application::bus_host_i {
public:
    explicit bench_host_t(int echo_workers) : echo_workers(echo_workers) {
        config.server_name = config.main_server = "main";
        config.servers.push_back(server_info_t{"main", "127.0.0.1", 1});
    }
    const application::bus_config_t& bus_config() const override { return config; }
    void restart_processes(std::string, const std::string&) override {}
    // Pair k of the echo handler is worker 2k; a request names its pair.
    void collect_targets(std::vector<process_address_t>& targets, bool, bool, int pair, std::string handler_filter,
                         std::string, int) override {
        if (handler_filter != "echo") return;
        for (int k = 0; k < echo_workers; ++k)
            if (pair == -1 || pair == k) targets.push_back(process_address_t{0, "echo", 2 * k, "main"});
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

    explicit link_t(int port) { socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port)); socket.set_option(tcp::no_delay(true)); }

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

    void handshake(const std::string& handler, int index) {
        message_header_t h;
        h.id = application::make_message_id();
        h.system = h.sequential = true;
        h.handler = handler;
        h.server = "main";
        h.process_index = index;
        write(packet(h, "{\"name\":\"zylserver_initiaize_connection\",\"handler\":\"" + handler +
                            "\",\"process_index\":\"" + std::to_string(index) + "\",\"server\":\"main\"}"));
        read();
    }
};

struct result_t {
    double per_second;
    double p50_us;
    double p99_us;
    size_t count;
};

result_t run(int port, int senders, int echo_workers, double seconds) {
    std::atomic<bool> stop{false};
    std::vector<std::vector<double>> latencies(senders);
    std::vector<std::thread> threads;
    std::atomic<int> ready{0};
    for (int s = 0; s < senders; ++s) {
        threads.emplace_back([&, s] {
            link_t link(port);
            link.handshake("sender", 2 * s);
            ++ready;
            while (ready < senders) std::this_thread::yield();
            message_header_t h;
            h.handler = "echo";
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

    // A port the kernel picks for a moment.
    int port;
    {
        asio::io_context ctx;
        tcp::acceptor probe(ctx, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        port = probe.local_endpoint().port();
    }
    g_logger.set_level(1);
    bench_host_t host(echo_workers);
    auto bus = std::make_shared<application::event_server_t>(&host, port);
    bus->run();

    std::atomic<bool> done{false};
    std::vector<std::unique_ptr<link_t>> echo_links;
    std::vector<std::thread> echo_threads;
    for (int k = 0; k < echo_workers; ++k) {
        echo_links.push_back(std::make_unique<link_t>(port));
        echo_links.back()->handshake("echo", 2 * k);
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

    std::printf("%-10s %14s %12s %12s %10s\n", "senders", "round trips/s", "p50 (us)", "p99 (us)", "count");
    for (int senders : levels) {
        auto r = run(port, senders, echo_workers, seconds);
        std::printf("%-10d %14.0f %12.1f %12.1f %10zu\n", senders, r.per_second, r.p50_us, r.p99_us, r.count);
    }
    done = true;
    for (auto& link : echo_links) {
        boost::system::error_code ec;
        link->socket.shutdown(tcp::socket::shutdown_both, ec);
    }
    for (auto& t : echo_threads) t.join();
    bus->stop();
    return 0;
}
