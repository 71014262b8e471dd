/*
 * Loads configuration text from disk: a file is read whole, its comments are stripped and the JSON
 * is parsed into a property tree. The global settings come from settings.json, which must exist,
 * and then from settings.custom.json, which may be absent; both fill the same free_ports_t, the
 * custom file second. The server configuration is then read into a server_config_t, checked
 * against those ports. Each failure becomes a runtime_error whose message names the step that
 * failed.
 */
#include "server/settings_files.h"

#include "support/text.h"

#include <boost/property_tree/json_parser.hpp>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

using boost::property_tree::ptree;

// strip_json_comments takes a C string, so the text ends at its first zero byte.
std::string prepare_json_text(std::string text) {
    return zyl::strip_json_comments(text.c_str());
}

ptree parse_json_text(const std::string& text) {
    std::istringstream stream(prepare_json_text(text));
    ptree tree;
    boost::property_tree::read_json(stream, tree);
    return tree;
}

// The error_code overload keeps a missing path from throwing here: it is not a directory, the open
// fails, and nullopt follows.
std::optional<std::string> read_text_file(const std::filesystem::path& file) {
    // A directory opens for reading here but counts as a file that cannot.
    std::error_code ec;
    if (std::filesystem::is_directory(file, ec)) return std::nullopt;
    std::ifstream in(file);
    if (!in.is_open()) return std::nullopt;
    // Only badbit throws; reaching end of file sets failbit, which just ends the loop below.
    in.exceptions(std::ios::badbit);
    std::string text;
    char buffer[16384];
    // A read that hits end of file fails but still leaves its bytes in gcount, so the tail is
    // kept, e.g. a 20000-byte file gives 16384 and then 3616 bytes.
    while (in.read(buffer, sizeof buffer) || in.gcount() > 0)
        text.append(buffer, static_cast<std::size_t>(in.gcount()));
    return text;
}

namespace {

// Returns false when the file cannot be opened; any other failure throws
// "Failed format file".
bool load_global_file(const std::filesystem::path& file, free_ports_t& ports) {
    // Read and parse errors both give this one message; only a file that cannot be opened returns
    // false.
    auto failure = [&] {
        return std::runtime_error("Incorrect global config file (" + file.string() + "): Failed format file");
    };
    std::optional<std::string> text;
    try {
        text = read_text_file(file);
    } catch (const std::exception&) {
        throw failure();
    }
    if (!text) return false;
    try {
        ports.load(parse_json_text(*text));
    } catch (const std::exception&) {
        throw failure();
    }
    return true;
}

}  // namespace

void load_global_settings(const std::filesystem::path& directory, free_ports_t& ports) {
    const auto global = directory / "settings.json";
    if (!load_global_file(global, ports))
        throw std::runtime_error("Incorrect global config file (" + global.string() + "): Failed read file");
    // The custom file is optional; a missing one is not worth a word.
    load_global_file(directory / "settings.custom.json", ports);
}

server_config_t load_server_config(const std::filesystem::path& file, const free_ports_t& ports) {
    std::optional<std::string> text;
    try {
        text = read_text_file(file);
    } catch (const std::exception& e) {
        throw std::runtime_error(std::string("Incorrect config file. ") + e.what());
    }
    // Only an unopenable file gets here; read errors were wrapped above.
    if (!text) throw std::runtime_error("Failed to read config file.");
    server_config_t config;
    try {
        config.load(parse_json_text(*text), ports);
    } catch (const std::exception& e) {
        throw std::runtime_error(std::string("Incorrect config file. ") + e.what());
    }
    return config;
}
