#include "support/free_ports.h"

#include "support/logger.h"
#include "support/os/named_semaphore.h"
#include "support/os/socket_posix.h"

#include <boost/interprocess/mapped_region.hpp>
#include <boost/interprocess/permissions.hpp>
#include <boost/interprocess/shared_memory_object.hpp>
#include <boost/interprocess/sync/named_mutex.hpp>
#include <boost/interprocess/sync/scoped_lock.hpp>

#include <algorithm>
#include <cstring>
#include <memory>
#include <stdexcept>

namespace bip = boost::interprocess;

namespace {

constexpr const char* mutex_name = "d7cf416a-4669-11ec-ba2f-1fc3e7fe38c9";
constexpr const char* memory_name = "6b9756c0-4675-11ec-9a0d-0b8c105c3392";

bip::permissions unrestricted() {
    bip::permissions permissions;
    permissions.set_unrestricted();
    return permissions;
}

// The last port handed out on the machine; 0 when none was yet.
std::uint16_t read_last(const std::string& name) {
    try {
        bip::shared_memory_object memory(bip::open_only, name.c_str(), bip::read_only);
        // An object whose creator died before sizing it would fault on read.
        bip::offset_t size = 0;
        if (!memory.get_size(size) || size < 2) return 0;
        bip::mapped_region region(memory, bip::read_only, 0, 2);
        std::uint16_t last;
        std::memcpy(&last, region.get_address(), sizeof last);
        return last;
    } catch (...) {
        return 0;
    }
}

void store_last(const std::string& name, std::uint16_t port) {
    bip::shared_memory_object memory(bip::open_or_create, name.c_str(), bip::read_write, unrestricted());
    memory.truncate(2);
    bip::mapped_region region(memory, bip::read_write, 0, 2);
    std::memcpy(region.get_address(), &port, sizeof port);
}

bool can_listen(std::uint16_t port) {
    try {
        std::unique_ptr<zyl::net::socket_t> socket(zyl::net::make_socket("127.0.0.1", port));
        socket->set_reuse_address(true);
        socket->bind();
        socket->listen(1);
        socket->close();
        return true;
    } catch (...) {
        return false;
    }
}

// Enough draws to meet every candidate the sequence can reach once. A range
// given backwards still yields its first port.
std::size_t candidate_count(const std::vector<port_range_t>& ranges) {
    if (ranges.empty()) return 500;
    std::size_t count = 0;
    for (const auto& range : ranges)
        count += range.first <= range.second ? std::size_t(range.second - range.first) + 1 : 1;
    // The sequence never repeats a port before it has met them all.
    return std::min<std::size_t>(count, 65536);
}

}  // namespace

const std::string g_free_port_mutex_name = mutex_name;
const std::string g_free_port_memory_name = memory_name;

namespace zyl {

const free_port_names_t& default_free_port_names() {
    // Built from the literals, not the globals, so that it is safe during
    // static initialisation of other files.
    static const free_port_names_t names{mutex_name, memory_name};
    return names;
}

}  // namespace zyl

std::uint16_t next_port(const std::vector<port_range_t>& given, std::uint16_t last) {
    static const std::vector<port_range_t> fallback{{20001, 20500}};
    const auto& ranges = given.empty() ? fallback : given;
    if (last == 0) return ranges.front().first;

    const int candidate = int(last) + 1;
    for (const auto& range : ranges)
        if (range.first <= candidate && range.second >= candidate) return static_cast<std::uint16_t>(candidate);

    const port_range_t* above = nullptr;
    for (const auto& range : ranges)
        if (range.first > candidate && (!above || range.first < above->first)) above = &range;
    return above ? above->first : ranges.front().first;
}

int get_free_port(const std::string& description, const std::vector<port_range_t>& ranges,
                  const zyl::free_port_names_t& names) {
    int result = -1;
    try {
        bip::named_mutex mutex(bip::open_or_create, names.mutex_name.c_str(), unrestricted());
        zyl::os::share_named_semaphore(names.mutex_name);
        bip::scoped_lock<bip::named_mutex> lock(mutex);
        // One pass, so that ranges with nothing free do not hold the
        // machine-wide lock for ever.
        for (std::size_t left = candidate_count(ranges); left > 0 && result < 0; --left) {
            const std::uint16_t port = next_port(ranges, read_last(names.memory_name));
            // Recorded before the test, so the next search starts after it
            // whether or not it is free.
            store_last(names.memory_name, port);
            if (can_listen(port)) result = port;
        }
    } catch (const std::exception& e) {
        g_err << "Get free port error: " << e.what();
    } catch (...) {
        g_err << "Get free port error: Unknow error";
    }
    if (result == -1) throw std::runtime_error("Failed to get free port for the \"" + description + "\"");
    g_log << "Found a free [" << result << "] port for the \"" << description << "\" ...";
    return result;
}

void unlock_free_port_mutex(const zyl::free_port_names_t& names) {
    try {
        bip::named_mutex::remove(names.mutex_name.c_str());
    } catch (...) {
    }
}
