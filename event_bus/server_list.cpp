/*
 * Checks the main server's "servers" list entry by entry and compares addresses by their parsed
 * value. Each entry is checked in list order, and the first bad entry throws, so no partial list
 * is returned.
 */
#include "event_bus/server_list.h"

#include <boost/asio/ip/address.hpp>

#include <optional>
#include <set>
#include <stdexcept>

namespace application {

namespace {

constexpr size_t longest_server_name = 32;

// A missing key or a non-integer port makes get throw a ptree error, which is a
// std::runtime_error.
server_info_t read_entry(const boost::property_tree::ptree& item) {
    server_info_t entry;
    entry.name = item.get<std::string>("name");
    entry.address = item.get<std::string>("address");
    entry.port = item.get<int>("port");
    // The size is in bytes, so a 33-byte name fails even if it has fewer UTF-8 characters.
    if (entry.name.empty() || entry.name.size() > longest_server_name)
        throw std::runtime_error("a server name must have 1 to 32 bytes");
    boost::system::error_code ec;
    // The error_code form reports failure instead of throwing; a host name such as "localhost"
    // fails here.
    boost::asio::ip::make_address(entry.address, ec);
    if (ec) throw std::runtime_error("the address of the '" + entry.name + "' server is not a numeric address");
    if (entry.port < 1 || entry.port > 65535)
        throw std::runtime_error("the port of the '" + entry.name + "' server is not from 1 to 65535");
    return entry;
}

std::optional<boost::asio::ip::address> parsed(const std::string& text) {
    boost::system::error_code ec;
    auto address = boost::asio::ip::make_address(text, ec);
    if (ec) return std::nullopt;
    if (address.is_v6() && address.to_v6().is_v4_mapped())
        return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, address.to_v6());
    return address;
}

}  // namespace

bool same_address(const std::string& a, const std::string& b) {
    const auto first = parsed(a), second = parsed(b);
    if (first && second) return *first == *second;
    // When only one text parses, the texts differ, so they never match.
    return a == b;
}

std::vector<server_info_t> read_server_list(const boost::property_tree::ptree& answer, const std::string& own_name) {
    std::vector<server_info_t> list;
    std::set<std::string> names;
    // A missing "servers" key throws; the item keys are ignored. An empty list fails below, as
    // own_name is not in it.
    for (const auto& [key, item] : answer.get_child("servers")) {
        auto entry = read_entry(item);
        if (!names.insert(entry.name).second)
            throw std::runtime_error("the '" + entry.name + "' server is listed twice");
        list.push_back(std::move(entry));
    }
    if (!names.count(own_name)) throw std::runtime_error("the '" + own_name + "' server is not listed");
    return list;
}

}  // namespace application
