#pragma once
// The JSON bodies of bus messages: read straight from a packet's bytes, and
// written the way the bus writes them (compact, every value a string).

#include <boost/property_tree/ptree.hpp>

#include <cstddef>
#include <string>
#include <vector>

namespace application::event_server {

// Throws the JSON reader's exception for text that is not JSON.
boost::property_tree::ptree parse_json(const char* data, std::size_t size);
// The body of a packet: behind the 76 header bytes and any leading blocks.
boost::property_tree::ptree packet_body(const std::vector<char>& packet);
// The bytes of a packet from an offset on, read as JSON.
boost::property_tree::ptree json_from(const std::vector<char>& packet, std::size_t offset);

// Compact JSON with a line feed at its end.
std::string compact_json(const boost::property_tree::ptree& tree);

// The body of an error answer: {"message":"<text>"} as the bus writes JSON.
std::string error_body_json(const std::string& text);
// The body that answers a request whose link went away:
// {"message": "<text>"}, with no line feed, the text escaped as the writer
// escapes it.
std::string lost_link_body(const std::string& text);

// The "message" of an error body; "Event error" when it has none.
std::string error_text(const std::vector<char>& body);

}  // namespace application::event_server
