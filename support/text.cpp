/*
 * Text helpers that share no state. error_message turns an errno into the system's text.
 * strip_json_comments runs a per-character state machine that drops comments and rewrites
 * single-quoted strings. check_utf8 decodes each multi-byte sequence to reject malformed UTF-8.
 * utf8_to_path validates its input and then splits it on either slash.
 */
#include "support/text.h"

#include <stdexcept>
#include <system_error>

namespace zyl {

std::string error_message(int code) {
    // Zero gives an empty string rather than the system's text for no error.
    if (code == 0) return {};
    return std::system_category().message(code);
}

std::string strip_json_comments(const char* text) {
    enum class state_t { normal, line_comment, block_comment, single_quoted, double_quoted };
    std::string out;
    if (!text) return out;
    state_t state = state_t::normal;
    int backslashes = 0;  // backslashes directly before the current character

    for (const char* p = text; *p; ++p) {
        char c = *p;
        char next = p[1];
        // An odd run of backslashes escapes this character. In "a\\" the quote after the two
        // backslashes is not escaped and closes the string.
        bool escaped = backslashes % 2 != 0;
        switch (state) {
            case state_t::normal:
                // Comment openers count only in the normal state, so "//" inside a string is kept.
                if (c == '/' && next == '/') {
                    state = state_t::line_comment;
                } else if (c == '/' && next == '*') {
                    state = state_t::block_comment;
                } else if (c == '\'') {
                    // The opening single quote is written as a double quote, and the closing one
                    // likewise.
                    out += '"';
                    state = state_t::single_quoted;
                } else {
                    out += c;
                    if (c == '"') state = state_t::double_quoted;
                }
                break;
            case state_t::line_comment:
                if (c == '\n') {
                    // The newline that ends a line comment is kept, so the output has as many
                    // lines as the input.
                    out += c;
                    state = state_t::normal;
                }
                break;
            case state_t::block_comment:
                // The search for "*/" starts at the opener's asterisk, so "/*/" is
                // a complete comment.
                if (c == '*' && next == '/') {
                    // Skips the '/' as well; backslashes is reset here because the continue
                    // bypasses the update at the end of the loop.
                    ++p;
                    state = state_t::normal;
                    backslashes = 0;
                    continue;
                }
                break;
            case state_t::single_quoted:
                if (c == '\'' && !escaped) {
                    out += '"';
                    state = state_t::normal;
                } else {
                    out += c;
                }
                break;
            case state_t::double_quoted:
                out += c;
                if (c == '"' && !escaped) state = state_t::normal;
                break;
        }
        // Tracked in every state, so the count is right when a quote follows.
        backslashes = c == '\\' ? backslashes + 1 : 0;
    }
    return out;
}

void check_utf8(std::string_view text) {
    auto fail = [] { throw std::range_error("invalid UTF-8"); };
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    size_t n = text.size();
    for (size_t i = 0; i < n;) {
        unsigned char c = s[i];
        if (c < 0x80) {
            ++i;
            continue;
        }
        int extra = 0;
        unsigned cp = 0;
        // The lead byte gives the number of continuation bytes and its payload bits. Continuation
        // bytes (0x80 to 0xBF) and bytes from 0xF8 up as a lead fail.
        if ((c & 0xE0) == 0xC0) {
            extra = 1;
            cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            extra = 2;
            cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            extra = 3;
            cp = c & 0x07;
        } else {
            fail();
        }
        for (int k = 1; k <= extra; ++k) {
            // i + k >= n rejects a sequence cut off at the end of the text.
            if (i + k >= n || (s[i + k] & 0xC0) != 0x80) fail();
            cp = (cp << 6) | (s[i + k] & 0x3F);
        }
        static const unsigned minimum[] = {0, 0x80, 0x800, 0x10000};
        // Rejects overlong forms, values above U+10FFFF and surrogates. For example, C0 80 decodes
        // to 0, which is below 0x80, and ED A0 80 decodes to 0xD800, a surrogate.
        if (cp < minimum[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) fail();
        i += extra + 1;
    }
}

std::filesystem::path utf8_to_path(const std::string& text) {
    check_utf8(text);
    std::filesystem::path path;
    std::string component;
    // A leading separator of either kind gives the root, so "\dir" becomes "/dir".
    if (!text.empty() && (text.front() == '/' || text.front() == '\\')) path = "/";
    for (char c : text) {
        if (c == '/' || c == '\\') {
            // Empty components from repeated or trailing separators are skipped, so "a//b/"
            // becomes "a/b".
            if (!component.empty()) {
                path /= component;
                component.clear();
            }
        } else {
            component += c;
        }
    }
    if (!component.empty()) path /= component;
    return path;
}

std::string path_to_utf8(const std::filesystem::path& path) { return path.string(); }

}  // namespace zyl
