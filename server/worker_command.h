#pragma once
// What a worker process is started with: its argument list, its environment
// and the Node.js options placed before the script.

#include "server/config.h"

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace application {

// The PATH a worker gets when the server itself has none.
inline constexpr const char* default_worker_path = "/usr/local/bin:/usr/bin:/bin";

// The arguments of process 2 * pair (reserve false) or 2 * pair + 1 (reserve
// true) of the handler; long_request marks a pair of "processesLongRequests".
std::vector<std::string> worker_arguments(const std::string& server_name, const std::string& main_server,
                                          const handler_config_t& handler, int pair, bool reserve,
                                          bool long_request);

// NODE_PATH (the module folders beside the executable) and PATH.
std::vector<std::pair<std::string, std::string>> worker_environment(const std::filesystem::path& executable_dir,
                                                                    const std::optional<std::string>& path);
// The same for this server: its own directory and PATH.
std::vector<std::pair<std::string, std::string>> worker_environment();

// The Node.js options of one process of a pair: the configured entry, led by
// a heap limit derived from the pair's memory limit unless the entry sets one.
class get_node_options {
public:
    get_node_options(const handler_config_t& handler, bool long_request);
    std::vector<std::string> operator()(const std::vector<std::string>& options) const;

private:
    int max_memory;
};

}  // namespace application
