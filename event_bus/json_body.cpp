/*
 * Reads and writes the JSON bodies of bus packets with the property tree library, parsing straight
 * from a packet's bytes through an array stream and writing compact JSON.
 */
#include "event_bus/json_body.h"

#include "event_bus/wire_header.h"

#include <boost/iostreams/device/array.hpp>
#include <boost/iostreams/stream.hpp>
#include <boost/property_tree/json_parser.hpp>

#include <algorithm>
#include <sstream>

namespace application::event_server {

namespace pt = boost::property_tree;

pt::ptree parse_json(const char* data, std::size_t size) {
    pt::ptree tree;
    boost::iostreams::stream<boost::iostreams::array_source> in(data, size);
    pt::read_json(in, tree);
    return tree;
}

pt::ptree json_from(const std::vector<char>& packet, std::size_t offset) {
    // Clamped so an offset past the end reads no bytes instead of going outside the buffer.
    offset = std::min(offset, packet.size());
    return parse_json(packet.data() + offset, packet.size() - offset);
}

pt::ptree packet_body(const std::vector<char>& packet) { return json_from(packet, body_offset(packet)); }

std::string compact_json(const pt::ptree& tree) {
    std::ostringstream out;
    pt::write_json(out, tree, false);
    return out.str();
}

std::string error_body_json(const std::string& text) {
    pt::ptree tree;
    tree.put("message", text);
    return compact_json(tree);
}

std::string lost_link_body(const std::string& text) {
    // The writer's own escaping, between {"message":" and "}\n.
    const std::string written = error_body_json(text);
    // Lengths of the compact writer's fixed prefix and of its closing quote, brace and line feed;
    // for the text ab the written 17 bytes keep the 2 between them.
    static constexpr std::size_t head = sizeof "{\"message\":\"" - 1;
    static constexpr std::size_t tail = sizeof "\"}\n" - 1;
    return "{\"message\": \"" + written.substr(head, written.size() - head - tail) + "\"}";
}

std::string error_text(const std::vector<char>& body) {
    try {
        // A body that is not JSON or has no message key falls back to the generic text.
        return parse_json(body.data(), body.size()).get<std::string>("message");
    } catch (const std::exception&) {
        return "Event error";
    }
}

}  // namespace application::event_server
