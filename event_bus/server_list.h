#pragma once
// The cluster's server list as the main server hands it to a secondary
// server in the answer to "zylserver_get_environment".

#include "event_bus/server_info.h"

#include <boost/property_tree/ptree.hpp>

#include <string>
#include <vector>

namespace application {

// The "servers" of the answer, read whole: each entry a name of 1 to 32
// bytes, a numeric address and a port from 1 to 65535, no name twice, and
// `own_name` among them. Throws std::runtime_error saying what is wrong, so
// a bad answer never replaces a good list.
std::vector<server_info_t> read_server_list(const boost::property_tree::ptree& answer, const std::string& own_name);

// Two addresses name the same host: compared as parsed addresses, so
// "2001:DB8::1" is "2001:db8::1" and an IPv4-mapped IPv6 address is its IPv4
// address. Texts that do not parse compare as texts.
bool same_address(const std::string& a, const std::string& b);

}  // namespace application
