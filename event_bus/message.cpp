#include "event_bus/message.h"

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include <sstream>

namespace application::event_server {

void finalize_reply(message_t& message) {
    auto& header = message.header;
    if (message.data.size() < header_size) message.data.resize(header_size);
    if (header.error) {
        message.data.resize(header_size);
        message.data.insert(message.data.end(), message.error_body.begin(), message.error_body.end());
    } else if (!header.sequential) {
        message.data.resize(header_size);
        if (!message.blocks.empty()) {
            header.has_blocks = true;
            message.data.insert(message.data.end(), message.blocks.begin(), message.blocks.end());
        }
    }
    header.size = static_cast<std::uint32_t>(message.data.size() - header_size);
    header.answer = true;
    header.local = false;
    write_message_header(message.data.data(), header);
}

std::string error_body_json(const std::string& text) {
    boost::property_tree::ptree tree;
    tree.put("message", text);
    std::ostringstream out;
    boost::property_tree::write_json(out, tree, false);
    return out.str();
}

}  // namespace application::event_server
