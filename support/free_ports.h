#pragma once
// Machine-wide finder of free TCP ports.
//
// Every server instance on the machine draws from one sequence: a named mutex
// serialises the search and a two-byte named shared memory object holds the
// last port handed out. A candidate counts only when a test socket can bind
// and listen on it on 127.0.0.1.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

// First and last port of a range, both included.
using port_range_t = std::pair<std::uint16_t, std::uint16_t>;

namespace zyl {

// Names of the machine-wide objects; tests use names of their own.
struct free_port_names_t {
    std::string mutex_name;
    std::string memory_name;
};

const free_port_names_t& default_free_port_names();

}  // namespace zyl

extern const std::string g_free_port_mutex_name;   // "d7cf416a-4669-11ec-ba2f-1fc3e7fe38c9"
extern const std::string g_free_port_memory_name;  // "6b9756c0-4675-11ec-9a0d-0b8c105c3392"

// The next candidate after `last` in the ranges (wrapping around); an empty
// list stands for the range 20001..20500.
std::uint16_t next_port(const std::vector<port_range_t>& ranges, std::uint16_t last);

// Draws a free port; throws std::runtime_error
// "Failed to get free port for the \"<description>\"" when none is found in
// one full pass over the ranges.
int get_free_port(const std::string& description, const std::vector<port_range_t>& ranges,
                  const zyl::free_port_names_t& names = zyl::default_free_port_names());

// Releases the machine-wide mutex that a dead instance may have left locked.
void unlock_free_port_mutex(const zyl::free_port_names_t& names = zyl::default_free_port_names());
