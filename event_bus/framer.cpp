#include "event_bus/framer.h"

#include <algorithm>

namespace application::event_server {

void message_framer_t::feed(const char* data, size_t size, bool link_ready, std::vector<framed_packet_t>& out) {
    while (size > 0) {
        if (!header_decoded) {
            size_t take = std::min(size, header_size - current.size());
            current.insert(current.end(), data, data + take);
            data += take;
            size -= take;
            if (current.size() < header_size) return;
            parse_message_header(header, current.data());
            packet_size = header_size + static_cast<std::uint64_t>(header.size);
            header_decoded = true;
            if (!link_ready && packet_size > not_ready_packet_limit)
                throw std::runtime_error("Message size exceeded during connection initialization");
        }
        std::uint64_t missing = packet_size - current.size();
        size_t take = static_cast<size_t>(std::min<std::uint64_t>(missing, size));
        current.insert(current.end(), data, data + take);
        data += take;
        size -= take;
        if (current.size() == packet_size) {
            out.push_back(framed_packet_t{std::move(header), std::move(current)});
            current = {};
            header = {};
            header_decoded = false;
            packet_size = 0;
        }
    }
}

}  // namespace application::event_server
