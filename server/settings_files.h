#pragma once
// Reading the three configuration files at start-up: "settings.json" and
// "settings.custom.json" beside the executable (port ranges only) and the
// server configuration file named on the command line.

#include "server/config.h"

#include <boost/property_tree/ptree.hpp>

#include <filesystem>
#include <optional>
#include <string>

// Configuration text as plain JSON: comments removed, single-quoted strings
// double-quoted. A zero byte ends the text.
std::string prepare_json_text(std::string text);

// Parses configuration text (after prepare_json_text) into a tree in which
// every scalar is stored as its text. Throws on malformed JSON.
boost::property_tree::ptree parse_json_text(const std::string& text);

// The whole content of a file; nullopt when it cannot be opened (a directory
// cannot). Throws std::ios_base::failure when reading fails.
std::optional<std::string> read_text_file(const std::filesystem::path& file);

// Reads "freePorts" from "settings.json" (required) and then from
// "settings.custom.json" (optional) in the directory.
void load_global_settings(const std::filesystem::path& directory, free_ports_t& ports);

// Reads and checks the server configuration file.
server_config_t load_server_config(const std::filesystem::path& file, const free_ports_t& ports);
