/*
 * Supplies the test side of an event bus: a fake host whose worker slots count the messages routed
 * to them, and a blocking socket client that frames, sends and reads bus packets on the control
 * port. collect_targets counts each chosen slot up and release_targets counts it down, so
 * in_flight and blocking_in_flight show what is still outstanding. All slot state sits behind one
 * mutex because the bus thread and the test thread both reach it. The client keeps received bytes
 * in a buffer and cuts whole packets from it by the header's size. Packets that read_answer passes
 * over are parked in kept, where read returns them first, oldest first.
 */
#include "bus_fixture.h"

#include "test_support.h"

#include <boost/property_tree/json_parser.hpp>

#include <sstream>
#include <thread>

namespace zyl::test {

// Only records the call for restarts() to report; no slot changes state.
void fake_host_t::restart_processes(std::string handler, const std::string& cause) {
    std::lock_guard lock(mutex);
    restart_calls.emplace_back(handler, cause);
}

// Each filter drops a slot: a non-empty handler filter that differs, the sender's own slot, a slot
// outside the pair (indexes 2p and 2p+1, so pair 1 keeps 3 because 3/2 is 1), a stopped slot, and
// with only_active an inactive one. A pair of -1 applies no pair filter.
void fake_host_t::collect_targets(std::vector<process_address_t>& targets, bool only_active, bool blocking, int pair,
                                  std::string handler_filter, std::string sender_handler, int sender_index) {
    std::lock_guard lock(mutex);
    for (auto& slot : slots) {
        if (!handler_filter.empty() && handler_filter != slot.handler) continue;
        if (sender_handler == slot.handler && slot.index == sender_index) continue;
        if (pair != -1 && slot.index / 2 != pair) continue;
        if (!slot.running) continue;
        if (only_active && !slot.active) continue;
        // These raises are undone only by release_targets with the same blocking flag; otherwise
        // in_flight stays raised.
        ++slot.messages;
        if (blocking) ++slot.blocking;
        targets.push_back(
            process_address_t{application::link_kind_t::worker, slot.handler, slot.index, bus.server_name});
    }
}

// Lowers the counters of every slot matching a target by handler and index, without comparing the
// server. A target whose slot was never added changes nothing.
void fake_host_t::release_targets(const std::vector<process_address_t>& targets, bool blocking) {
    std::lock_guard lock(mutex);
    for (const auto& target : targets) {
        for (auto& slot : slots) {
            if (slot.handler != target.handler || slot.index != target.process_index) continue;
            --slot.messages;
            if (blocking) --slot.blocking;
        }
    }
}

// The arguments go in slot_t's field order, running before active. Duplicate handler and index
// pairs are not rejected, and the lookups below then report the first one.
void fake_host_t::add_slot(const std::string& handler, int index, bool active, bool running) {
    std::lock_guard lock(mutex);
    slots.push_back(slot_t{handler, index, running, active});
}

// -1 marks a slot never added, so it cannot be confused with a count of zero.
int fake_host_t::in_flight(const std::string& handler, int index) {
    std::lock_guard lock(mutex);
    for (auto& slot : slots)
        if (slot.handler == handler && slot.index == index) return slot.messages;
    return -1;
}

int fake_host_t::blocking_in_flight(const std::string& handler, int index) {
    std::lock_guard lock(mutex);
    for (auto& slot : slots)
        if (slot.handler == handler && slot.index == index) return slot.blocking;
    return -1;
}

// Returns a copy taken under the lock, so the caller can inspect it while the bus keeps recording.
std::vector<std::pair<std::string, std::string>> fake_host_t::restarts() {
    std::lock_guard lock(mutex);
    return restart_calls;
}

// application::body_offset gives where the body starts within the whole packet.
std::string packet_t::body() const {
    size_t offset = application::body_offset(data);
    return std::string(data.begin() + offset, data.end());
}

boost::property_tree::ptree packet_t::json() const {
    boost::property_tree::ptree tree;
    std::istringstream in(body());
    // read_json throws on a body that is not JSON.
    boost::property_tree::read_json(in, tree);
    return tree;
}

// Block layout: one zero byte, the data length as 4 bytes passed through host_le, one opaque byte,
// then the data; for data "abc" that is 1+4+1+3 = 9 bytes.
std::string make_block(const std::string& data, char opaque) {
    std::string block(1, '\0');
    std::uint32_t length = application::host_le(static_cast<std::uint32_t>(data.size()));
    block.append(reinterpret_cast<const char*>(&length), 4);
    block += opaque;
    block += data;
    return block;
}

std::string encode_packet(const message_header_t& header, const std::string& payload) {
    message_header_t h = header;
    // The size comes from the payload, whatever the caller's header held, so a reader can cut
    // exactly header_size + size bytes.
    h.size = static_cast<std::uint32_t>(payload.size());
    // The header is written into a zeroed buffer, so any bytes write_message_header leaves alone
    // stay zero.
    std::string packet(application::header_size, '\0');
    application::write_message_header(packet.data(), h);
    return packet + payload;
}

// Connects at once to the loopback control port.
bus_client_t::bus_client_t(int port) {
    socket = zyl::net::make_socket("127.0.0.1", port);
    socket->set_timeout(1);
    socket->connect();
}

// Copies every option into a header with a fresh id; blocks go ahead of the body in the payload,
// and has_blocks marks them. The returned id is what read_answer matches on.
std::string bus_client_t::send(const std::string& body, const send_options_t& o) {
    message_header_t h;
    h.id = application::make_message_id();
    h.system = o.system;
    h.sequential = o.sequential;
    h.blocking = o.blocking;
    h.include_inactive = o.include_inactive;
    h.bypass_pause = o.bypass_pause;
    h.require_servers = o.require_servers;
    h.lock_mode = static_cast<application::lock_mode_t>(o.lock_mode);
    h.lock_counter = o.lock_counter;
    h.server = o.server;
    h.handler = o.handler;
    h.process_index = o.process_index;
    h.has_blocks = !o.blocks.empty();
    send_raw(encode_packet(h, o.blocks + body));
    return h.id;
}

void bus_client_t::send_raw(const std::string& bytes) {
    // socket->send may take only part of the bytes, so the loop resumes at the first unsent byte
    // until all are out.
    size_t sent = 0;
    while (sent < bytes.size()) sent += socket->send(bytes.data() + sent, static_cast<int>(bytes.size() - sent));
}

// A system message addressed to the identity being claimed; other packets arriving before the
// answer stay in kept for read().
packet_t bus_client_t::handshake(const std::string& handler, int index, const std::string& server) {
    boost::property_tree::ptree body;
    body.put("name", "zylserver_initiaize_connection");
    body.put("handler", handler);
    body.put("process_index", index);
    body.put("server", server);
    std::ostringstream out;
    boost::property_tree::write_json(out, body, false);
    send_options_t options;
    options.system = true;
    options.server = server;
    options.handler = handler;
    options.process_index = index;
    auto id = send(out.str(), options);
    auto answer = read_answer(id);
    if (!answer) throw std::runtime_error("no handshake answer");
    return *answer;
}

// Reuses the request's header, id included, so the answer matches that request; encode_packet
// recomputes the size.
void bus_client_t::answer(const packet_t& request, const std::string& body, bool error, const std::string& blocks) {
    message_header_t h = request.header;
    h.answer = true;
    h.error = error;
    h.has_blocks = !blocks.empty();
    send_raw(encode_packet(h, blocks + body));
}

// Leaves the buffer untouched while the header or payload is still partial; a header of H bytes
// declaring size 10 needs H+10 buffered bytes.
bool bus_client_t::take_packet(packet_t& out) {
    if (buffer.size() < application::header_size) return false;
    message_header_t h;
    application::parse_message_header(h, buffer.data());
    size_t total = application::header_size + h.size;
    if (buffer.size() < total) return false;
    out.header = h;
    out.data.assign(buffer.begin(), buffer.begin() + total);
    buffer.erase(0, total);
    return true;
}

// One receive (at most the socket's 1-second time-out) into the buffer.
void bus_client_t::receive() {
    char chunk[65536];
    try {
        // Any exception from recv is taken as the peer having closed, which ends every later wait.
        int n = socket->recv(chunk, sizeof chunk);
        buffer.append(chunk, n);
    } catch (const std::exception&) {
        peer_closed = true;
    }
}

// Packets set aside by read_answer come first, in arrival order, before any new bytes are read.
std::optional<packet_t> bus_client_t::read(std::chrono::milliseconds timeout) {
    if (!kept.empty()) {
        auto p = kept.front();
        kept.erase(kept.begin());
        return p;
    }
    auto deadline = std::chrono::steady_clock::now() + timeout;
    packet_t packet;
    while (true) {
        if (take_packet(packet)) return packet;
        // The deadline is checked only between receives, so a read can overrun its time-out by up
        // to one receive.
        if (peer_closed || std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        receive();
    }
}

std::optional<packet_t> bus_client_t::read_answer(const std::string& id, std::chrono::milliseconds timeout) {
    for (auto it = kept.begin(); it != kept.end(); ++it) {
        if (it->header.answer && it->header.id == id) {
            auto p = *it;
            kept.erase(it);
            return p;
        }
    }
    auto deadline = std::chrono::steady_clock::now() + timeout;
    packet_t packet;
    while (true) {
        // Drains every whole packet buffered; non-matching ones, requests included, go to kept in
        // order.
        while (take_packet(packet)) {
            if (packet.header.answer && packet.header.id == id) return packet;
            kept.push_back(packet);
        }
        if (peer_closed || std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        receive();
    }
}

// True only once a receive has failed; bytes arriving meanwhile pile up in the buffer.
bool bus_client_t::wait_closed(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!peer_closed && std::chrono::steady_clock::now() < deadline) receive();
    return peer_closed;
}

void bus_client_t::close() { socket->close(); }

// Members initialise in declaration order, so control_port and host exist before start_bus is
// given them.
running_bus_t::running_bus_t() : bus(start_bus(host, control_port)) {}

// Runs before any member is destroyed, so the bus stops while host still exists.
running_bus_t::~running_bus_t() { bus->stop(); }

}  // namespace zyl::test
