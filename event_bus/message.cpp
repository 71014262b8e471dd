/*
 * Rewrites a message in place as its answer, then writes the finished header into its first
 * header_size bytes.
 */
#include "event_bus/message.h"

namespace application::event_server {

void finalize_reply(message_t& message) {
    auto& header = message.header;
    if (message.data.size() < header_size) message.data.resize(header_size);
    // An error body replaces everything after the header. A parallel delivery gets its collected
    // blocks, and a sequential one keeps its data.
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
    // Counts only the bytes after the header.
    header.size = static_cast<std::uint32_t>(message.data.size() - header_size);
    header.answer = true;
    header.local = false;
    write_message_header(message.data.data(), header);
}

}  // namespace application::event_server
