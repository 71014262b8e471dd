/*
 * Builds what a worker process of a handler is launched with. worker_arguments turns a pair number
 * and slot role into the script's command line, worker_environment gives NODE_PATH and PATH, and
 * get_node_options puts a heap limit ahead of the configured Node.js options. None of them keeps
 * state between calls; get_node_options fixes its memory limit when it is constructed.
 */
#include "server/worker_command.h"

#include "support/os/environment.h"
#include "support/text.h"

namespace application {

namespace {

// Returns the configured entry for a process index, or 0 when the list is shorter; with three data
// ports, process 5 gets 0.
int slot_value(const std::vector<int>& values, int index) {
    return index < static_cast<int>(values.size()) ? values[index] : 0;
}

}  // namespace

std::vector<std::string> worker_arguments(const std::string& server_name, const std::string& main_server,
                                          const handler_config_t& handler, int pair, bool reserve,
                                          bool long_request) {
    // Slots are numbered per pair, active first: pair 1 gives process 2, and its reserve gets 3.
    const int process = 2 * pair + (reserve ? 1 : 0);
    std::vector<std::string> args;
    args.reserve(24 + handler.scriptArgs.size());
    args.push_back(handler.script);
    if (main_server != server_name) args.emplace_back("--slave");
    args.emplace_back("--server-name");
    args.push_back(server_name);
    args.emplace_back("--main-server-name");
    args.push_back(main_server);
    args.emplace_back("--handler-name");
    args.push_back(handler.name);
    args.emplace_back("--process-index");
    args.push_back(std::to_string(process));
    args.emplace_back("--inner-control-port");
    args.push_back(std::to_string(handler.innerControlPort));
    args.emplace_back("--port");
    args.push_back(std::to_string(slot_value(handler.dataPorts, process)));
    args.emplace_back("--host");
    args.emplace_back("127.0.0.1");
    // The worker keeps an idle data connection longer than the server keeps
    // the client's, and the reserve longer still, so the server is always the
    // side that lets go first.
    int keep_alive = 0;
    // A zero keepAliveTimeout passes 0 through; 60 gives 65 for the active slot and 70 for the
    // reserve.
    if (handler.keepAliveTimeout != 0) keep_alive = handler.keepAliveTimeout + (reserve ? 10 : 5);
    args.emplace_back("--keep-alive-timeout");
    args.push_back(std::to_string(keep_alive));
    // Both slots of pair 0 get --leading; every other pair gets --disable-sys and --disable-cron
    // instead.
    if (pair == 0) {
        args.emplace_back("--leading");
    } else {
        args.emplace_back("--disable-sys");
        args.emplace_back("--disable-cron");
    }
    // Pairs for long requests are the only ones started without --leak-protected.
    if (!long_request) args.emplace_back("--leak-protected");
    // The handler's own script arguments come last, after every flag the server sets.
    args.insert(args.end(), handler.scriptArgs.begin(), handler.scriptArgs.end());
    return args;
}

std::vector<std::pair<std::string, std::string>> worker_environment(const std::filesystem::path& executable_dir,
                                                                    const std::optional<std::string>& path) {
    // Trailing slashes are cut but a lone "/" stays, so "/opt/app/" yields
    // "./node_modules:/opt/app:/opt/app/node_modules".
    std::string dir = executable_dir.string();
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    return {
        {"NODE_PATH", "./node_modules:" + dir + ":" + dir + "/node_modules"},
        {"PATH", path ? *path : std::string(default_worker_path)},
    };
}

std::vector<std::pair<std::string, std::string>> worker_environment() {
    return worker_environment(zyl::executable_directory(), zyl::os::environment_variable("PATH"));
}

get_node_options::get_node_options(const handler_config_t& handler, bool long_request)
    : max_memory(long_request ? handler.maxMemoryLongRequest : handler.maxMemory) {}

std::vector<std::string> get_node_options::operator()(const std::vector<std::string>& options) const {
    // A configured heap limit wins: any option containing the flag name, whatever its value,
    // returns the list untouched, as does a zero memory limit.
    for (const auto& option : options)
        if (option.find("--max-old-space-size") != std::string::npos) return options;
    if (max_memory == 0) return options;
    // Room above the limit the observer enforces, so the observer and not
    // the heap limit decides when a worker is replaced.
    long long heap = max_memory < 100 ? max_memory + 100LL : static_cast<long long>(max_memory * 1.5 + 50);
    // Worked heap sizes: max_memory 80 gives 180, and 200 gives 200 * 1.5 + 50 = 350, with any
    // fraction dropped by the cast.
    std::vector<std::string> result;
    result.reserve(options.size() + 1);
    result.push_back("--max-old-space-size=" + std::to_string(heap));
    result.insert(result.end(), options.begin(), options.end());
    return result;
}

}  // namespace application
