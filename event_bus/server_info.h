#pragma once
// One server of the cluster as "servers" lists it: the address and port of
// its cluster port.

#include <string>

struct server_info_t {
    std::string name;
    std::string address;
    int port = 0;

    bool operator==(const server_info_t&) const = default;
};
