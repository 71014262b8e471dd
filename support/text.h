#pragma once
// Small text, path and error-message helpers shared by every layer.

#include <filesystem>
#include <string>
#include <string_view>

namespace zyl {

// The system's text for an errno value, without a trailing line end.
std::string error_message(int code);

// The directory of the running executable.
std::filesystem::path executable_directory();

// Configuration text without // and /* */ comments, with single-quoted
// strings turned into double-quoted ones. Reads up to the first zero byte.
std::string strip_json_comments(const char* text);

// Throws std::range_error("invalid UTF-8") unless the text is valid UTF-8
// (no overlong forms, no surrogates, nothing above U+10FFFF).
void check_utf8(std::string_view text);

// A path from UTF-8 text with '/' or '\' as separators. Repeated and trailing
// separators leave no trace; a leading '/' is kept, so absolute paths stay
// absolute. Throws std::range_error for invalid UTF-8.
std::filesystem::path utf8_to_path(const std::string& text);
std::string path_to_utf8(const std::filesystem::path& path);

}  // namespace zyl
