/*
 * Finds the end of an HTTP/1.x header in a receive buffer and picks out the few fields that
 * routing and relaying need. find_header_end locates the first CR LF CR LF; for_each_header_line
 * then walks the lines after the request or status line, and field_t keeps the first line that
 * matches each wanted name. The parsers must run first, because the other entry points take the
 * header_end they set. Field values are views into the caller's buffer until they are copied into
 * the strings of http_header_t.
 */
#include "support/http_header.h"

#include <cstring>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string_view>

namespace {

constexpr char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// The CR of the first CR LF in [p, limit), or nullptr.
const char* find_crlf(const char* p, const char* limit) {
    // Both the CR and its LF must fit before limit, so fewer than two bytes left means no line
    // end.
    while (limit - p >= 2) {
        // Searching only up to limit - 1 keeps cr[1] inside the range; a CR in the last byte is
        // never taken as a line end.
        auto cr = static_cast<const char*>(std::memchr(p, '\r', static_cast<size_t>(limit - p - 1)));
        if (!cr) return nullptr;
        if (cr[1] == '\n') return cr;
        // A bare CR is passed over and the search resumes after it: in "a\rb\r\n" the second CR is
        // returned.
        p = cr + 1;
    }
    return nullptr;
}

// Walks the header lines (the request or status line excluded) of a complete
// header; f(begin, end) gets each line without its CR LF and returns true to
// stop.
template <typename F>
void for_each_header_line(const char* data, int header_end, F&& f) {
    // header_end is the CR that ends the last header line, so limit = last + 2 takes in that CR LF
    // but not the empty line after it. The first CR LF found ends the request or status line. For
    // "GET / HTTP/1.1\r\n\r\n" header_end is 14, that first CR LF is at 14 == last, and f is never
    // called.
    const char* last = data + header_end;  // CR LF that ends the last line
    const char* limit = last + 2;
    const char* crlf = find_crlf(data, limit);
    while (crlf && crlf < last) {
        const char* line = crlf + 2;
        const char* next = find_crlf(line, limit);
        if (!next || f(line, next)) return;
        crlf = next;
    }
}

bool has_name(const char* line, const char* end, std::string_view name) {
    // Only the name's length is compared at the line start, with the colon included, so
    // "Content-Length :" does not match "content-length:".
    if (static_cast<size_t>(end - line) < name.size()) return false;
    for (size_t i = 0; i < name.size(); ++i)
        if (!char_iequal(line[i], name[i])) return false;
    return true;
}

std::string_view value_after(const char* line, const char* end, std::string_view name) {
    // Every byte up to 32 (blanks, tabs and other control bytes) after the colon is skipped;
    // trailing blanks stay in the value.
    const char* v = line + name.size();
    while (v < end && static_cast<unsigned char>(*v) <= 32) ++v;
    return {v, static_cast<size_t>(end - v)};
}

// One field the parsers pick out; the first line with the name wins.
struct field_t {
    std::string_view name;
    std::string_view value{};
    bool found = false;

    // Returns true only for the first matching line, so a caller counts each field once and later
    // duplicates are ignored.
    bool take(const char* line, const char* end) {
        if (found || !has_name(line, end, name)) return false;
        value = value_after(line, end, name);
        found = true;
        return true;
    }
};

// Decimal digits with blanks around them; nothing else.
std::uint64_t parse_content_length(std::string_view value) {
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    // An absent field leaves an empty value and gives 0, as does a value made only of blanks;
    // value_after has already dropped the leading ones.
    if (value.empty()) return 0;
    // Signs and inner blanks fail here before any arithmetic: "+5" and "12 3" both throw.
    for (char c : value)
        if (c < '0' || c > '9') throw std::invalid_argument("invalid stoull argument");
    constexpr auto max = std::numeric_limits<std::uint64_t>::max();
    std::uint64_t n = 0;
    for (char c : value) {
        auto digit = static_cast<std::uint64_t>(c - '0');
        // n * 10 + digit stays within max exactly when n <= (max - digit) / 10. For
        // "18446744073709551616", at the last digit n is 1844674407370955161 and (max - 6) / 10 is
        // 1844674407370955160, so it throws; with a final 5 the limit is 1844674407370955161 and
        // max itself is returned.
        if (n > (max - digit) / 10) throw std::out_of_range("stoull argument out of range");
        n = n * 10 + digit;
    }
    return n;
}

// The index of the CR that starts the empty line ending the header, or -1 while the header is
// incomplete.
int find_header_end(const char* data, int size) { return find_text(data, 0, size, "\r\n\r\n"); }

}  // namespace

bool char_iequal(char a, char b) { return a == b || ascii_lower(a) == ascii_lower(b); }

int find_text(const char* data, int from, int end, const char* needle) {
    // An empty or reversed range gives -1, even for an empty needle.
    if (from >= end) return -1;
    std::string_view hay(data + from, static_cast<size_t>(end - from));
    auto p = hay.find(needle);
    return p == std::string_view::npos ? -1 : from + static_cast<int>(p);
}

int ifind_text(const char* data, int from, int end, const char* needle) {
    if (from >= end) return -1;
    std::string_view n(needle);
    if (n.empty()) return from;
    if (static_cast<size_t>(end - from) < n.size()) return -1;
    // The last start at which the whole needle still fits: with end 10 and a three-byte needle, p
    // runs up to 7.
    const int last = end - static_cast<int>(n.size());
    for (int p = from; p <= last; ++p) {
        if (!char_iequal(data[p], n[0])) continue;
        size_t i = 1;
        while (i < n.size() && char_iequal(data[p + i], n[i])) ++i;
        if (i == n.size()) return p;
    }
    return -1;
}

std::string header_value(const char* data, int header_end, const char* name) {
    if (header_end < 0) return {};
    field_t field{name};
    // take returns true on the first match, which stops the walk, so the first such line wins.
    for_each_header_line(data, header_end, [&](const char* line, const char* end) { return field.take(line, end); });
    return std::string(field.value);
}

bool parse_request_header(const char* data, int size, http_header_t& header) {
    // header_end is stored even when false is returned, so the caller can see that the header is
    // incomplete.
    header.header_end = find_header_end(data, size);
    if (header.header_end < 0) return false;

    // Blanks behind the header belong to the body or the next request, which
    // may or may not have arrived yet: the target must not depend on them.
    const char* header_limit = data + header.header_end;
    // Both blanks are looked for only before header_end, so bytes of a body that has not fully
    // arrived cannot change the target. "GET /a?b HTTP/1.1" gives "/a?b".
    auto first = static_cast<const char*>(std::memchr(data, ' ', static_cast<size_t>(header.header_end)));
    const char* second =
        first ? static_cast<const char*>(std::memchr(first + 1, ' ', static_cast<size_t>(header_limit - first - 1)))
              : nullptr;
    if (!second) throw std::runtime_error("Invalid request http header");
    header.target.assign(first + 1, second);

    field_t length{"content-length:"}, cookie{"cookie:"}, context{"zyl-context:"}, host{"host:"};
    // Counts the fields still unseen; the walk stops once all four are found.
    int missing = 4;
    for_each_header_line(data, header.header_end, [&](const char* line, const char* end) {
        // The first letter, lower-cased, decides which names to try. A content-length line is not
        // also tried as a cookie, because || stops at the first take that succeeds.
        switch (ascii_lower(*line)) {
        case 'c':
            if (length.take(line, end) || cookie.take(line, end)) --missing;
            break;
        case 'z':
            if (context.take(line, end)) --missing;
            break;
        case 'h':
            if (host.take(line, end)) --missing;
            break;
        default:
            break;
        }
        return missing == 0;
    });

    header.content_length = parse_content_length(length.value);

    // The value runs from after the key to the next ';' or the line end: "Cookie: a=1;
    // ___zyl___context=abc; b=2" gives "abc".
    static constexpr std::string_view key = "___zyl___context=";
    std::string_view value;
    if (auto p = cookie.value.find(key); p != std::string_view::npos) {
        value = cookie.value.substr(p + key.size());
        value = value.substr(0, value.find(';'));
    }
    // With no cookie, or with an empty cookie value, the zyl-context header is used.
    if (value.empty()) value = context.value;
    header.context.assign(value);

    header.host.assign(host.value);
    return true;
}

bool parse_response_header(const char* data, int size, http_header_t& header) {
    header.header_end = find_header_end(data, size);
    if (header.header_end < 0) return false;
    // A response has no target or host, so values left over from an earlier parse into the same
    // header object are cleared.
    header.target.clear();
    header.host.clear();

    field_t length{"content-length:"}, connection{"connection:"};
    for_each_header_line(data, header.header_end, [&](const char* line, const char* end) {
        // Both wanted names start with 'c', and take ignores a line that does not match, so each
        // such line is offered to both fields.
        if (ascii_lower(*line) == 'c') {
            length.take(line, end);
            connection.take(line, end);
        }
        return length.found && connection.found;
    });

    header.content_length = parse_content_length(length.value);
    header.connection.assign(connection.value);
    // Lower-cased in place: "Keep-Alive" becomes "keep-alive".
    for (char& c : header.connection) c = ascii_lower(c);
    return true;
}

int leading_empty_lines(const char* data, int size) {
    int skip = 0;
    while (skip + 1 < size && data[skip] == '\r' && data[skip + 1] == '\n') skip += 2;
    return skip;
}

namespace {

bool is_tchar(char c) {
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// `method SP target SP HTTP/d.d`, the line without its CR LF.
bool valid_request_line(std::string_view line) {
    size_t method = 0;
    while (method < line.size() && is_tchar(line[method])) ++method;
    // The method must be at least one token character and must be followed by exactly one blank.
    if (method == 0 || method >= line.size() || line[method] != ' ') return false;
    size_t target_end = method + 1;
    // The target is a run of visible bytes, and bytes above 0x7f pass; a second blank, a control
    // byte or DEL ends it.
    while (target_end < line.size() && static_cast<unsigned char>(line[target_end]) > 0x20 &&
           line[target_end] != 0x7f)
        ++target_end;
    if (target_end == method + 1 || target_end >= line.size() || line[target_end] != ' ') return false;
    std::string_view version = line.substr(target_end + 1);
    // The version must be exactly eight bytes, so anything after "HTTP/1.1", even one blank,
    // refuses the line.
    return version.size() == 8 && version.substr(0, 5) == "HTTP/" && is_digit(version[5]) && version[6] == '.' &&
           is_digit(version[7]);
}

// Every CR is followed by LF and every LF follows a CR.
bool only_crlf_line_ends(const char* data, int size) {
    for (int i = 0; i < size; ++i) {
        if (data[i] == '\r' && (i + 1 >= size || data[i + 1] != '\n')) return false;
        if (data[i] == '\n' && (i == 0 || data[i - 1] != '\r')) return false;
    }
    return true;
}

}  // namespace

void check_request_framing(const char* data, int header_end) {
    if (header_end < 0) throw std::runtime_error("Invalid request http header");
    // header_end + 4 also covers the CR LF CR LF that ends the header, so a bare LF anywhere
    // before the body is refused.
    if (!only_crlf_line_ends(data, header_end + 4)) throw std::runtime_error("Invalid line end in the request header");
    // With header_end as set by the parser, the CR LF at header_end lies inside the limit, so a
    // line end is always found.
    const char* line_end = find_crlf(data, data + header_end + 2);
    if (!valid_request_line({data, static_cast<size_t>(line_end - data)}))
        throw std::runtime_error("Invalid request http header");

    static constexpr std::string_view length_name = "content-length:";
    std::optional<std::uint64_t> length;
    for_each_header_line(data, header_end, [&](const char* line, const char* end) {
        if (*line == ' ' || *line == '\t') throw std::runtime_error("Folded line in the request header");
        auto colon = static_cast<const char*>(std::memchr(line, ':', static_cast<size_t>(end - line)));
        // colon > line keeps colon[-1] inside the line; "Host : x" is refused.
        if (colon && colon > line && (colon[-1] == ' ' || colon[-1] == '\t'))
            throw std::runtime_error("Blank before a colon in the request header");
        if (has_name(line, end, length_name)) {
            const std::uint64_t value = parse_content_length(value_after(line, end, length_name));
            // Repeated Content-Length fields with the same value pass; a bad value throws from
            // parse_content_length.
            if (length && *length != value) throw std::runtime_error("Conflicting Content-Length in the request header");
            length = value;
        }
        return false;
    });
}

bool expects_continue(const char* data, int header_end) {
    // header_value leaves trailing blanks, so they are trimmed before the exact comparison; a
    // value such as "100-continue, x" gives false.
    std::string value = header_value(data, header_end, "expect:");
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.pop_back();
    static constexpr std::string_view expected = "100-continue";
    if (value.size() != expected.size()) return false;
    for (size_t i = 0; i < value.size(); ++i)
        if (!char_iequal(value[i], expected[i])) return false;
    return true;
}

int response_status(const char* data, int header_end) {
    int blank = find_text(data, 0, header_end, " ");
    // Three bytes must follow the first blank before header_end. "HTTP/1.1 204 No Content" has its
    // blank at 8 and gives 204.
    if (blank < 0 || blank + 4 > header_end) return 0;
    const char* code = data + blank + 1;
    if (!is_digit(code[0]) || !is_digit(code[1]) || !is_digit(code[2])) return 0;
    // When the code ends exactly at header_end, its fourth byte is not checked. Otherwise it must
    // be a blank or a CR, so "2000" gives 0.
    if (blank + 4 < header_end && code[3] != ' ' && code[3] != '\r') return 0;
    return (code[0] - '0') * 100 + (code[1] - '0') * 10 + (code[2] - '0');
}
