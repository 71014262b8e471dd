/*
 * Reads the server configuration from a Boost property tree in three nested levels:
 * server_config_t::load reads the server's own keys, then loads each endpoint, and each endpoint
 * loads its handlers. A child level takes its account, limits and time-outs from its already
 * loaded parent through load_inherited, so a parent's keys must be read before its children are
 * loaded. Single keys go through get_config_string and get_config_int, which look up direct
 * children only and throw std::runtime_error on a broken rule, while free_ports_t::load skips bad
 * entries instead. Handler data ports and node options are sized to the handler's worker slot
 * count.
 */
#include "server/config.h"

#include <cstdint>
#include <optional>
#include <set>
#include <stdexcept>
#include <string_view>

using boost::property_tree::ptree;

namespace {

// Fixed error texts for dataPorts: the first for an entry that is not a whole integer, the second
// for one outside 0 to 65535.
const char* const data_ports_error = "The dataPorts config parameter must be an array of integers";
const char* const data_ports_range_error =
    "The 'dataPorts' config parameter must be an array of integers from 0 to 65535";

// Tests exactly six characters and never consults the current locale.
bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// A whole decimal 32-bit integer, optionally signed and surrounded by blanks.
std::optional<int> read_whole_int(std::string_view text) {
    while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_blank(text.back())) text.remove_suffix(1);
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    // A lone sign or an all-blank text has no digits and is rejected.
    if (text.empty()) return std::nullopt;
    // Accumulates in 64 bits, so adding one more digit cannot overflow before the check below.
    std::int64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + (c - '0');
        // Allows one past INT32_MAX so that "-2147483648" survives: its magnitude 2147483648
        // passes here and becomes INT32_MIN after negation, while "2147483648" passes here but
        // fails the range check below. Stopping at once also keeps a long run of digits from
        // overflowing.
        if (value > std::int64_t(INT32_MAX) + 1) return std::nullopt;
    }
    if (negative) value = -value;
    if (value < INT32_MIN || value > INT32_MAX) return std::nullopt;
    return static_cast<int>(value);
}

// Leading blanks, optional sign, digits; trailing text ignored.
std::optional<int> read_leading_int(const std::string& text) {
    // std::stoi skips leading blanks and stops at the first non-digit, so "20000x" reads as 20000;
    // it throws when there are no digits or the value is outside int, and both cases become an
    // empty result here.
    try {
        return std::stoi(text);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// A direct child of exactly that name; keys are never split at dots.
const ptree* find_child(const ptree& node, const char* key) {
    auto it = node.find(key);
    // An absent key gives nullptr, which every caller in this file treats as not set.
    return it == node.not_found() ? nullptr : &it->second;
}

void check_length(const std::string& value, std::size_t limit, const char* message) {
    // Compares the byte count, so a multibyte character counts once per byte.
    if (value.size() > limit) throw std::runtime_error(message);
}

// Reads one entry of the 'servers' list: a required name of at most 32 bytes, an optional address
// that is "" when absent or empty, and a required port from 1 to 65535.
server_info_t load_server_info(const ptree& node) {
    server_info_t info;
    info.name = get_config_string(node, "name");
    check_length(info.name, 32, "The 'name' parameter in the 'servers' option is longer than 32 characters");
    info.address = get_config_string(node, "address", {.optional = true, .empty = empty_value_t::use_default});
    info.port = get_config_int(node, "port", {.minimum = 1, .maximum = 65535});
    return info;
}

// Builds one handler's data ports with at least slots entries. A missing list, an empty one or one
// of zeros only gives slots zeros; otherwise the listed ports are kept, and a longer list is not
// cut. With slots 4, [8000] becomes [8000, 8001, 8002, 8003] and [8000, 0] becomes [8000, 0, 0,
// 0].
std::vector<int> load_data_ports(const ptree& node, int slots) {
    std::vector<int> ports;
    bool all_zero = true;
    if (const ptree* list = find_child(node, "dataPorts")) {
        for (const auto& element : *list) {
            // A nested object has no text of its own, so it fails here like any other non-integer.
            auto port = read_whole_int(element.second.data());
            if (!port) throw std::runtime_error(data_ports_error);
            if (*port < 0 || *port > 65535) throw std::runtime_error(data_ports_range_error);
            if (*port != 0) all_zero = false;
            ports.push_back(*port);
        }
    }
    // Zeros only: every worker draws its port when it starts.
    if (all_zero) return std::vector<int>(slots, 0);
    // At least one port above zero was listed, so the list is extended from its last entry.
    fill_data_ports(ports, slots);
    return ports;
}

}  // namespace

// A missing key gives the default when optional, else an error; a present but empty value is
// settled by options.empty as the default, "" or the error. Any other text is returned as it
// stands, with no trimming.
std::string get_config_string(const ptree& node, const char* key, const config_string_options_t& options) {
    const ptree* child = find_child(node, key);
    if (!child) {
        if (options.optional) return options.default_value;
        throw std::runtime_error(std::string("The '") + key + "' config parameter is not set");
    }
    const std::string& value = child->data();
    if (value.empty()) {
        switch (options.empty) {
            case empty_value_t::use_default: return options.default_value;
            case empty_value_t::keep: return {};
            case empty_value_t::reject: break;
        }
        throw std::runtime_error(std::string("The '") + key + "' config parameter is empty");
    }
    return value;
}

// A missing optional key returns default_value without checking it against the bounds. A present
// key must be a whole decimal integer inside the inclusive bounds. With minimum 1 and maximum
// 65535, " 80 " gives 80 and "0" throws.
int get_config_int(const ptree& node, const char* key, const config_int_options_t& options) {
    const ptree* child = find_child(node, key);
    if (!child) {
        if (options.optional) return options.default_value;
        throw std::runtime_error(std::string("The '") + key + "' config parameter is not set");
    }
    auto value = read_whole_int(child->data());
    if (!value) throw std::runtime_error(std::string("The '") + key + "' parameter must be of the integer type");
    // A side whose bound equals config_no_bound is not checked.
    if (options.minimum != config_no_bound && *value < options.minimum)
        throw std::runtime_error(std::string("The '") + key + "' configuration parameter must be greater than " +
                                 std::to_string(options.minimum));
    if (options.maximum != config_no_bound && *value > options.maximum)
        throw std::runtime_error(std::string("The '") + key + "' configuration parameter must be less than " +
                                 std::to_string(options.maximum));
    return *value;
}

// Counts up from the last listed port until the list holds count entries; a list that is already
// long enough is left unchanged. [8000] with count 3 becomes [8000, 8001, 8002]; [65534] with
// count 3 gets 65535 and then throws.
void fill_data_ports(std::vector<int>& ports, int count) {
    // An empty list has no last port to count from and stays empty.
    if (ports.empty()) return;
    int last_port = ports.back();
    // After a port that is drawn at start (below 1) the rest are drawn too:
    // counting on from 0 would hand workers ports 1, 2, ...
    if (last_port < 1) {
        // max keeps any entries beyond count, and the added entries are zeros.
        ports.resize(std::max<size_t>(ports.size(), count), 0);
        return;
    }
    while (static_cast<int>(ports.size()) < count) {
        if (last_port >= 65535) throw std::runtime_error("The 'dataPorts' config parameter needs ports above 65535");
        ports.push_back(++last_port);
    }
}

// Reads each element of "freePorts" as a pair whose first two children are the first and last port
// of a range. Each bound must be from 1 to 65535, and the first must not be above the last.
// Entries with fewer than two children, unreadable numbers or bad bounds are skipped, so [[21000,
// 21100], [5, 2]] keeps only 21000 to 21100.
void free_ports_t::load(const ptree& root) {
    const ptree* list = find_child(root, "freePorts");
    // Without the key the ranges held before stay, such as the built-in 20020 to 20700.
    if (!list) return;
    std::vector<port_range_t> ports;
    for (const auto& element : *list) {
        const ptree& pair = element.second;
        if (pair.size() < 2) continue;
        auto it = pair.begin();
        // Text after the digits is ignored here, unlike in get_config_int.
        auto first = read_leading_int(it->second.data());
        auto last = read_leading_int((++it)->second.data());
        if (!first || !last) continue;
        if (*first < 1 || *first > 65535 || *last < 1 || *last > 65535 || *first > *last) continue;
        ports.emplace_back(static_cast<std::uint16_t>(*first), static_cast<std::uint16_t>(*last));
    }
    // A list whose entries are all invalid leaves the previous ranges in place rather than an
    // empty set.
    if (!ports.empty()) ranges = std::move(ports);
}

namespace {

// The account, limits and time-outs that a level inherits from the one
// above it (handlers have no transmissionBufferSize of their own).
template <typename Record, typename Outer>
void load_inherited(Record& record, const ptree& node, const Outer& outer) {
    // Copied and never read at this level; in this file only the server root reads
    // innerControlPort.
    record.innerControlPort = outer.innerControlPort;
    // Each key falls back to the parent's value, so the parent must be loaded first. An empty user
    // or password also takes the parent's value.
    record.user = get_config_string(
        node, "user", {.optional = true, .empty = empty_value_t::use_default, .default_value = outer.user});
    record.password = get_config_string(
        node, "password", {.optional = true, .empty = empty_value_t::use_default, .default_value = outer.password});
    // The same bounds as at server level: listenQueue at least 1, each time-out at least 0.
    record.listenQueue =
        get_config_int(node, "listenQueue", {.optional = true, .minimum = 1, .default_value = outer.listenQueue});
    record.clientSocketTimeout = get_config_int(
        node, "clientSocketTimeout", {.optional = true, .minimum = 0, .default_value = outer.clientSocketTimeout});
    record.maxRequestTimeout = get_config_int(
        node, "maxRequestTimeout", {.optional = true, .minimum = 0, .default_value = outer.maxRequestTimeout});
    record.serverSocketTimeout = get_config_int(
        node, "serverSocketTimeout", {.optional = true, .minimum = 0, .default_value = outer.serverSocketTimeout});
    record.maxResponseTimeout = get_config_int(
        node, "maxResponseTimeout", {.optional = true, .minimum = 0, .default_value = outer.maxResponseTimeout});
    record.startTimeout =
        get_config_int(node, "startTimeout", {.optional = true, .minimum = 0, .default_value = outer.startTimeout});
    record.stopTimeout =
        get_config_int(node, "stopTimeout", {.optional = true, .minimum = 0, .default_value = outer.stopTimeout});
    // The read is compiled only for records that have the member, so handler_config_t skips it.
    if constexpr (requires { record.transmissionBufferSize; })
        record.transmissionBufferSize =
            get_config_int(node, "transmissionBufferSize",
                           {.optional = true, .minimum = 0, .default_value = outer.transmissionBufferSize});
    record.keepAliveTimeout = get_config_int(
        node, "keepAliveTimeout", {.optional = true, .minimum = 0, .default_value = outer.keepAliveTimeout});
}

}  // namespace

// Loads one handler under an endpoint whose own keys are already read, since they are the defaults
// here.
void handler_config_t::load(const ptree& node, const endpoint_config_t& endpoint) {
    load_inherited(*this, node, endpoint);

    // The name travels in a 16-byte field of the bus header.
    name = get_config_string(node, "name");
    check_length(name, 16, "The 'name' parameter is longer than 16 characters");
    host = get_config_string(node, "host", {.optional = true, .empty = empty_value_t::use_default});
    path = get_config_string(node, "path", {.optional = true, .empty = empty_value_t::use_default});
    // The worker counts come before the data ports and node options, which are sized by slots();
    // processes 2 and processesLongRequests 1 give 2 * 3 = 6 slots.
    processes = get_config_int(node, "processes", {.minimum = 1, .maximum = 256});
    processesLongRequests =
        get_config_int(node, "processesLongRequests", {.optional = true, .minimum = 0, .maximum = 256});
    script = get_config_string(node, "script");

    // Each element's text is appended in list order.
    if (const ptree* list = find_child(node, "scriptArgs")) {
        for (const auto& element : *list) scriptArgs.push_back(element.second.data());
    }

    maxMemoryLongRequest =
        get_config_int(node, "maxMemoryLongRequest", {.optional = true, .minimum = 0, .default_value = 150});
    maxMemory = get_config_int(node, "maxMemory", {.optional = true, .minimum = 0, .default_value = 150});

    dataPorts = load_data_ports(node, slots());

    // Cleared so that each element read below starts a new per-slot entry.
    nodeOptions.clear();
    if (const ptree* list = find_child(node, "nodeOptions")) {
        try {
            for (const auto& element : *list) {
                auto& options = nodeOptions.emplace_back();
                // An element's children give that slot's options in order; an element without
                // children gives an empty option list.
                for (const auto& option : element.second) options.push_back(option.second.data());
            }
        } catch (const std::exception&) {
            throw std::runtime_error("The nodeOptions config parameter must be an array of strings");
        }
    }
    // Slots beyond the listed entries get empty option lists, and a longer list is kept.
    if (static_cast<int>(nodeOptions.size()) < slots()) nodeOptions.resize(slots());
}

int endpoint_config_t::slots() const {
    // Sums the slots of the handlers loaded so far, so the result is 0 before any handler is read.
    int total = 0;
    for (const auto& handler : handlers) total += handler.slots();
    return total;
}

// Loads one endpoint under a server whose own keys are already read; its handlers then inherit
// from this endpoint.
void endpoint_config_t::load(const ptree& node, const server_config_t& server) {
    load_inherited(*this, node, server);

    // An empty bind4 means every IPv4 interface; bind6 has no such form.
    bind4 = get_config_string(node, "bind4", {.optional = true, .empty = empty_value_t::keep, .default_value = "none"});
    // A missing or empty bind6 gives "none".
    bind6 = get_config_string(
        node, "bind6", {.optional = true, .empty = empty_value_t::use_default, .default_value = "none"});
    port = get_config_int(node, "port", {.minimum = 1, .maximum = 65535});

    const ptree* list = find_child(node, "handlers");
    if (!list) throw std::runtime_error("The 'handlers' config parameter is not set");
    // An absent list and an empty one are both errors, so every endpoint has at least one handler.
    if (list->empty()) throw std::runtime_error("'handlers' config parameter must contain an array of objects");
    for (const auto& element : *list) {
        handler_config_t handler;
        // *this has its inherited keys set by now, so they serve as the handler's defaults.
        handler.load(element.second, *this);
        handlers.push_back(std::move(handler));
    }
}

// Reads the root keys, then the endpoints with their handlers, then checks that handler names are
// unique, then the server list and the two server names. The inherited keys are read before the
// endpoints so that they serve as the endpoints' defaults.
void server_config_t::load(const ptree& root, const free_ports_t& free_ports, const zyl::free_port_names_t& names) {
    logFile = get_config_string(root, "logFile", {.optional = true, .empty = empty_value_t::use_default});

    const std::string level = get_config_string(
        root, "logLevel", {.optional = true, .empty = empty_value_t::use_default, .default_value = "log"});
    // Only "err", "wrn" and "trc" select other levels; the default "log" and any unknown text give
    // info.
    if (level == "err")
        logLevel = log_level_t::error;
    else if (level == "wrn")
        logLevel = log_level_t::warning;
    else if (level == "trc")
        logLevel = log_level_t::trace;
    else
        logLevel = log_level_t::info;

    logLifeTime = get_config_int(root, "logLifeTime", {.optional = true, .minimum = 0, .default_value = 30});

    // Drawn before the remaining keys are checked, so a configuration that
    // fails later still has advanced the machine-wide port sequence.
    innerControlPort = get_config_int(
        root, "innerControlPort", {.optional = true, .minimum = 0, .maximum = 65535, .default_value = 0});
    // 0 is both the default and an explicit request to draw a free port from the given ranges.
    if (innerControlPort == 0)
        innerControlPort =
            get_free_port("Server control port (innerControlPort parameter)", free_ports.ranges, names);

    user = get_config_string(root, "user", {.optional = true, .empty = empty_value_t::use_default});
    password = get_config_string(root, "password", {.optional = true, .empty = empty_value_t::use_default});
    listenQueue = get_config_int(root, "listenQueue", {.optional = true, .minimum = 1, .default_value = 128});
    clientSocketTimeout =
        get_config_int(root, "clientSocketTimeout", {.optional = true, .minimum = 0, .default_value = 5});
    maxRequestTimeout =
        get_config_int(root, "maxRequestTimeout", {.optional = true, .minimum = 0, .default_value = 300});
    serverSocketTimeout =
        get_config_int(root, "serverSocketTimeout", {.optional = true, .minimum = 0, .default_value = 5});
    maxResponseTimeout =
        get_config_int(root, "maxResponseTimeout", {.optional = true, .minimum = 0, .default_value = 3600});
    startTimeout = get_config_int(root, "startTimeout", {.optional = true, .minimum = 0, .default_value = 30});
    stopTimeout = get_config_int(root, "stopTimeout", {.optional = true, .minimum = 0, .default_value = 30});
    transmissionBufferSize =
        get_config_int(root, "transmissionBufferSize", {.optional = true, .minimum = 0, .default_value = 1000000});
    keepAliveTimeout = get_config_int(root, "keepAliveTimeout", {.optional = true, .minimum = 0, .default_value = 5});

    const ptree* list = find_child(root, "endpoints");
    if (!list) throw std::runtime_error("The 'endpoints' config parameter is not set");
    if (list->empty()) throw std::runtime_error("The 'endpoints' config parameter must contain an array of objects");
    // Each endpoint is loaded against *this, whose inherited keys are already set.
    for (const auto& element : *list) {
        endpoint_config_t endpoint;
        endpoint.load(element.second, *this);
        endpoints.push_back(std::move(endpoint));
    }

    // Handler names address worker pools on the bus, so they are unique
    // across all endpoints.
    std::set<std::string> names_seen;
    for (const auto& endpoint : endpoints) {
        for (const auto& handler : endpoint.handlers) {
            // insert returns false in .second when the name is already in the set.
            if (!names_seen.insert(handler.name).second)
                throw std::runtime_error("The handler name has a duplicate in the config file");
        }
    }

    list = find_child(root, "servers");
    // The key must exist, but an empty list is accepted.
    if (!list) throw std::runtime_error("The 'servers' config parameter is not set");
    for (const auto& element : *list) servers.push_back(load_server_info(element.second));

    // Both names travel in 32-byte fields of the bus header.
    serverName = get_config_string(root, "serverName");
    check_length(serverName, 32, "The 'serverName' parameter is longer than 32 characters");
    // Both names are required and must not be empty; they are read only after every endpoint has
    // loaded.
    mainServer = get_config_string(root, "mainServer");
    check_length(mainServer, 32, "The 'mainServer' parameter is longer than 32 characters");
}
