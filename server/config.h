#pragma once
// Configuration records and their readers.
//
// The configuration is three levels deep: server, endpoints, handlers. A level
// that omits a limit, a time-out or the worker account inherits it from the
// level above. Every broken rule throws std::runtime_error with a fixed text.
//
// The records hold the workers' password; nothing here prints, logs or
// formats a record, and nothing should.

#include "event_bus/server_info.h"
#include "support/free_ports.h"
#include "support/logger.h"

#include <boost/property_tree/ptree.hpp>

#include <string>
#include <vector>

struct endpoint_config_t;

// What an empty text value of a key gives.
enum class empty_value_t {
    reject,       // the "is empty" error
    keep,         // ""
    use_default,  // the default value
};

// How get_config_string reads a key; without options the key is required and
// must not be empty.
struct config_string_options_t {
    bool optional = false;  // a missing key gives default_value instead of an error
    empty_value_t empty = empty_value_t::reject;
    std::string default_value = {};
};

// Reads a text key.
std::string get_config_string(const boost::property_tree::ptree& node, const char* key,
                              const config_string_options_t& options = {});

// A bound of config_no_bound leaves that side of the range open.
inline constexpr int config_no_bound = -1;

// How get_config_int reads a key; both bounds are inclusive.
struct config_int_options_t {
    bool optional = false;  // a missing key gives default_value instead of an error
    int minimum = config_no_bound;
    int maximum = config_no_bound;
    int default_value = 0;
};

// Reads a decimal 32-bit integer key.
int get_config_int(const boost::property_tree::ptree& node, const char* key, const config_int_options_t& options = {});

// Extends a non-empty list of data ports to count entries with the ports that
// follow its last one. Throws when that would pass port 65535.
void fill_data_ports(std::vector<int>& ports, int count);

struct free_ports_t {
    std::vector<port_range_t> ranges{{20020, 20700}};

    // Reads "freePorts" of one global file. Invalid entries are skipped; a
    // list with at least one valid entry replaces the ranges.
    void load(const boost::property_tree::ptree& root);
};

struct handler_config_t {
    int innerControlPort = 0;
    std::string user;
    std::string password;
    int listenQueue = 128;
    int clientSocketTimeout = 5;
    int maxRequestTimeout = 300;
    int serverSocketTimeout = 5;
    int maxResponseTimeout = 3600;
    int startTimeout = 30;
    int stopTimeout = 30;
    int keepAliveTimeout = 5;
    std::string name;
    std::string host;
    std::string path;
    int processes = 1;
    int processesLongRequests = 0;
    std::string script;
    int maxMemoryLongRequest = 150;
    int maxMemory = 150;
    // One entry per worker process slot; below 1 = drawn when the worker starts.
    std::vector<int> dataPorts;
    std::vector<std::vector<std::string>> nodeOptions;
    std::vector<std::string> scriptArgs;

    // Two slots (active and reserve) per configured process.
    int slots() const { return 2 * (processes + processesLongRequests); }

    void load(const boost::property_tree::ptree& node, const endpoint_config_t& endpoint);
};

struct server_config_t;

struct endpoint_config_t {
    int innerControlPort = 0;
    std::string user;
    std::string password;
    int listenQueue = 128;
    int clientSocketTimeout = 5;
    int maxRequestTimeout = 300;
    int serverSocketTimeout = 5;
    int maxResponseTimeout = 3600;
    int startTimeout = 30;
    int stopTimeout = 30;
    int transmissionBufferSize = 1000000;
    int keepAliveTimeout = 5;
    std::string bind4 = "none";  // "" = every IPv4 interface
    std::string bind6 = "none";
    int port = 80;
    std::vector<handler_config_t> handlers;

    // Worker slots of every handler.
    int slots() const;

    void load(const boost::property_tree::ptree& node, const server_config_t& server);
};

struct server_config_t {
    std::string serverName;
    std::string mainServer;
    std::vector<server_info_t> servers;
    std::string logFile;
    log_level_t logLevel = log_level_t::info;
    int logLifeTime = 30;
    int innerControlPort = 0;
    std::string user;
    std::string password;
    int listenQueue = 128;
    int clientSocketTimeout = 5;
    int maxRequestTimeout = 300;
    int serverSocketTimeout = 5;
    int maxResponseTimeout = 3600;
    int startTimeout = 30;
    int stopTimeout = 30;
    int transmissionBufferSize = 1000000;
    int keepAliveTimeout = 5;
    std::vector<endpoint_config_t> endpoints;

    // Fills the record from the root of the configuration file. An
    // "innerControlPort" of 0 draws a port from the free-port finder at once.
    void load(const boost::property_tree::ptree& root, const free_ports_t& free_ports,
              const zyl::free_port_names_t& names = zyl::default_free_port_names());
};
