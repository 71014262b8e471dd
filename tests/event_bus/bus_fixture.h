#pragma once
// A running event server with a host of test workers, and a blocking client
// that plays a worker on the control port.

#include "event_bus/event_server.h"
#include "test_bus_host.h"
#include "support/socket.h"

#include <boost/property_tree/ptree.hpp>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace zyl::test {

using application::message_header_t;
using application::process_address_t;

// The server side a bus needs: a configuration and worker pools modelled as
// slots that are started (pid) and active or not.
class fake_host_t : public test_bus_host_t {
public:
    struct slot_t {
        std::string handler;
        int index;
        bool running = true;
        bool active = true;
        int messages = 0;
        int blocking = 0;
    };

    using test_bus_host_t::test_bus_host_t;

    void restart_processes(std::string handler, const std::string& cause) override;
    void collect_targets(std::vector<process_address_t>& targets, bool only_active, bool blocking, int pair,
                         std::string handler_filter, std::string sender_handler, int sender_index) override;
    void release_targets(const std::vector<process_address_t>& targets, bool blocking) override;
    void add_slot(const std::string& handler, int index, bool active = true, bool running = true);
    // Messages in flight on a slot (as counted by collect/release).
    int in_flight(const std::string& handler, int index);
    // Of those, the blocking events.
    int blocking_in_flight(const std::string& handler, int index);
    std::vector<std::pair<std::string, std::string>> restarts();

private:
    std::mutex mutex;
    std::vector<slot_t> slots;
    std::vector<std::pair<std::string, std::string>> restart_calls;
};

struct packet_t {
    message_header_t header;
    std::vector<char> data;
    // The JSON body behind any leading blocks.
    std::string body() const;
    boost::property_tree::ptree json() const;
};

struct send_options_t {
    bool system = false;
    bool sequential = true;
    bool blocking = false;
    bool include_inactive = false;
    bool bypass_pause = false;
    bool require_servers = false;
    int lock_mode = 0;
    std::uint16_t lock_counter = 0;
    std::string server;
    std::string handler;
    int process_index = -1;
    std::string blocks;  // raw block bytes placed before the body
};

// Raw bytes of one binary block.
std::string make_block(const std::string& data, char opaque = 0);

class bus_client_t {
public:
    explicit bus_client_t(int port);

    // Sends a request; returns its id.
    std::string send(const std::string& body, const send_options_t& options = {});
    void send_raw(const std::string& bytes);
    // Sends "zylserver_initiaize_connection" and waits for its answer.
    packet_t handshake(const std::string& handler, int index, const std::string& server = "main");
    void answer(const packet_t& request, const std::string& body, bool error = false, const std::string& blocks = "");

    // The next packet, or nothing within the time-out.
    std::optional<packet_t> read(std::chrono::milliseconds timeout = std::chrono::seconds(5));
    // The next packet that answers the id (other packets are kept for read()).
    std::optional<packet_t> read_answer(const std::string& id,
                                        std::chrono::milliseconds timeout = std::chrono::seconds(5));
    // True when the server closes the link within the time-out.
    bool wait_closed(std::chrono::milliseconds timeout = std::chrono::seconds(5));
    void close();

private:
    std::unique_ptr<zyl::net::socket_t> socket;
    std::string buffer;
    std::vector<packet_t> kept;
    bool peer_closed = false;
    bool take_packet(packet_t& out);
    void receive();
};

std::string encode_packet(const message_header_t& header, const std::string& payload);

// An event server on a control port of its own, running alone.
class running_bus_t {
public:
    running_bus_t();
    ~running_bus_t();
    int port() const { return control_port; }

    int control_port = 0;
    fake_host_t host;
    std::shared_ptr<application::event_server_t> bus;
};

}  // namespace zyl::test
