// zylserver <config.json> | --unlock
#include "server/config.h"
#include "server/server.h"
#include "server/settings_files.h"
#include "support/free_ports.h"
#include "support/logger.h"
#include "support/os/descriptors.h"
#include "support/os/signals.h"
#include "support/socket.h"
#include "support/text.h"

#include <chrono>
#include <cstring>
#include <memory>
#include <thread>

std::shared_ptr<application::server_t> g_server;

namespace {

// Every kept-alive client holds two descriptors, so the limit is what bounds
// the clients served at once; it is raised as far as allowed and said once.
void log_descriptor_limit(const zyl::os::descriptor_limit_t& limit) {
    g_log << "Open descriptor limit: " << limit.soft << " (hard limit " << limit.hard << ")";
}

void start_server(const std::filesystem::path& config_file) {
    free_ports_t free_ports;
    server_config_t config;
    g_log << "--------------------------------------------";
    zyl::net::net_startup();
    load_global_settings(zyl::executable_directory(), free_ports);
    config = load_server_config(config_file, free_ports);

    logger_t* logger = g_log.get_logger();
    logger->set_level(config.logLevel);
    logger->set_file(config.logFile);
    logger->set_lifetime(config.logLifeTime);
    g_log << "Start server";
    log_descriptor_limit(zyl::os::raise_descriptor_limit());

    g_server = std::make_shared<application::server_t>(config, free_ports);
    g_server->start();
}

// The main thread's only work once the server runs: notice a stop request
// (Ctrl+C, SIGTERM, or the bus after a failed accept) and the end of the stop.
void wait_for_stop() {
    while (!g_server->is_stopped()) {
        if (zyl::os::stop_signal_received() || g_server->stop_requested()) {
            g_server->stop();
            continue;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

}  // namespace

int main(int argc, char** argv) {
    try {
        if (argc < 2) throw std::runtime_error("Config file not specified for command line parameter");
        if (std::strcmp(argv[1], "--unlock") == 0) {
            unlock_free_port_mutex();
            zyl::os::exit_now(0);
        }
        start_server(argv[1]);
        zyl::os::install_stop_signals();
        wait_for_stop();
        zyl::net::net_cleanup();
        zyl::os::exit_now(0);
    } catch (const std::exception& e) {
        g_err << "[Failed start] " << e.what();
        if (g_server) {
            try {
                g_server->stop();
            } catch (...) {
            }
        }
        zyl::net::net_cleanup();
        zyl::os::exit_now(1);
    }
}
