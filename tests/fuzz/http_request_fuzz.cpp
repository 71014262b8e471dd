// HTTP header scanning as the relay drives it: bytes arrive in reads of any
// size, empty lines before a request are dropped, and the scanner runs after
// every read until the header is complete. The same bytes, cut differently
// or taken whole, must give the same result; a complete request header that
// passes the framing check must hold no line a worker could read otherwise.
//
// Input: see fuzz_input.h (no flag bytes). The payload is read once as a
// request and once as a worker's response.

#include "fuzz_input.h"
#include "support/http_header.h"

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace {

using zyl_fuzz::split_input_t;

enum class outcome_t { incomplete, complete, runtime_error, invalid_argument, out_of_range };

// Runs one scanner call; the three exception types are the documented ways
// to refuse a header, anything else reaches libFuzzer as a crash.
template <typename F>
outcome_t attempt(F&& f) {
    try {
        return f() ? outcome_t::complete : outcome_t::incomplete;
    } catch (const std::invalid_argument&) {
        return outcome_t::invalid_argument;
    } catch (const std::out_of_range&) {
        return outcome_t::out_of_range;
    } catch (const std::runtime_error&) {
        return outcome_t::runtime_error;
    }
}

struct request_scan_t {
    outcome_t outcome = outcome_t::incomplete;
    http_header_t header;
    // The relay's buffer when the scan ended: empty lines dropped, bytes of
    // later reads not yet there.
    std::vector<char> buffer;
    int skipped = 0;
};

// The header of the relay's last request, so that stale values would show.
http_header_t used_header() {
    http_header_t header;
    header.header_end = 3;
    header.content_length = 77;
    header.target = "stale-target";
    header.host = "stale-host";
    header.context = "stale-context";
    return header;
}

request_scan_t scan_request(const char* data, const std::vector<std::size_t>& pieces) {
    request_scan_t scan;
    scan.header = used_header();
    std::size_t at = 0;
    for (std::size_t piece : pieces) {
        if (piece == 0) continue;  // a read of nothing only goes back to waiting
        scan.buffer.insert(scan.buffer.end(), data + at, data + at + piece);
        at += piece;
        // Each call gets a block of exactly the received bytes, so a read past
        // them shows under the address sanitizer.
        std::vector<char> exact(scan.buffer);
        const int empty = leading_empty_lines(exact.data(), static_cast<int>(exact.size()));
        ZYL_FUZZ_CHECK(empty >= 0 && empty % 2 == 0 && empty <= static_cast<int>(exact.size()));
        for (int i = 0; i < empty; ++i) ZYL_FUZZ_CHECK(exact[i] == (i % 2 ? '\n' : '\r'));
        scan.buffer.erase(scan.buffer.begin(), scan.buffer.begin() + empty);
        scan.skipped += empty;
        if (scan.buffer.empty()) continue;

        exact.assign(scan.buffer.begin(), scan.buffer.end());
        scan.outcome = attempt(
            [&] { return parse_request_header(exact.data(), static_cast<int>(exact.size()), scan.header); });
        if (scan.outcome == outcome_t::incomplete) {
            ZYL_FUZZ_CHECK(scan.header.header_end == -1);
            continue;
        }
        return scan;
    }
    scan.outcome = outcome_t::incomplete;
    return scan;
}

bool is_blank(char c) { return c == ' ' || c == '\t'; }

bool starts_with_nocase(std::string_view line, std::string_view name) {
    if (line.size() < name.size()) return false;
    for (std::size_t i = 0; i < name.size(); ++i)
        if (!char_iequal(line[i], name[i])) return false;
    return true;
}

// The header lines behind the request or status line, without their CR LF.
std::vector<std::string_view> header_lines(std::string_view header) {
    std::vector<std::string_view> lines;
    std::size_t at = header.find("\r\n");
    while (at != std::string_view::npos && at + 2 < header.size()) {
        const std::size_t next = header.find("\r\n", at + 2);
        if (next == std::string_view::npos || next == at + 2) break;  // the blank line ends the header
        lines.push_back(header.substr(at + 2, next - at - 2));
        at = next;
    }
    return lines;
}

// Properties every complete header has, whoever sent it.
void check_header_end(const std::vector<char>& buffer, int header_end) {
    ZYL_FUZZ_CHECK(header_end >= 0);
    ZYL_FUZZ_CHECK(static_cast<std::size_t>(header_end) + 4 <= buffer.size());
    const std::string_view bytes(buffer.data(), buffer.size());
    ZYL_FUZZ_CHECK(bytes.substr(static_cast<std::size_t>(header_end), 4) == "\r\n\r\n");
    ZYL_FUZZ_CHECK(bytes.find("\r\n\r\n") == static_cast<std::size_t>(header_end));
}

// A value is the rest of one line of the header.
void check_value(const std::vector<char>& buffer, int header_end, const char* name) {
    const std::string value = header_value(buffer.data(), header_end, name);
    if (value.empty()) return;
    ZYL_FUZZ_CHECK(static_cast<unsigned char>(value.front()) > 32);
    ZYL_FUZZ_CHECK(value.find("\r\n") == std::string::npos);
    const std::string_view header(buffer.data(), static_cast<std::size_t>(header_end) + 2);
    ZYL_FUZZ_CHECK(header.find(value + "\r\n") != std::string_view::npos);
}

// Decimal digits without leading zeros, as a worker would compare them.
std::string canonical_length(std::string_view value) {
    while (!value.empty() && static_cast<unsigned char>(value.front()) <= 32) value.remove_prefix(1);
    while (!value.empty() && is_blank(value.back())) value.remove_suffix(1);
    while (value.size() > 1 && value.front() == '0') value.remove_prefix(1);
    return value.empty() ? "0" : std::string(value);
}

// What the framing check promises when it lets a request through.
void check_accepted_request(const std::vector<char>& buffer, const http_header_t& header) {
    const std::string_view whole(buffer.data(), static_cast<std::size_t>(header.header_end) + 4);
    for (std::size_t i = 0; i < whole.size(); ++i) {
        if (whole[i] == '\r') ZYL_FUZZ_CHECK(i + 1 < whole.size() && whole[i + 1] == '\n');
        if (whole[i] == '\n') ZYL_FUZZ_CHECK(i > 0 && whole[i - 1] == '\r');
    }

    // method SP target SP HTTP/d.d, and the target the router sees is the
    // one in that line.
    const std::string_view line = whole.substr(0, whole.find("\r\n"));
    const std::size_t first = line.find(' ');
    ZYL_FUZZ_CHECK(first != std::string_view::npos && first > 0);
    const std::size_t second = line.find(' ', first + 1);
    ZYL_FUZZ_CHECK(second != std::string_view::npos && second > first + 1);
    ZYL_FUZZ_CHECK(header.target == line.substr(first + 1, second - first - 1));
    for (char c : header.target) ZYL_FUZZ_CHECK(static_cast<unsigned char>(c) > 32 && c != 0x7f);
    const std::string_view version = line.substr(second + 1);
    auto digit = [](char c) { return c >= '0' && c <= '9'; };
    ZYL_FUZZ_CHECK(version.size() == 8 && version.substr(0, 5) == "HTTP/" && digit(version[5]) &&
                   version[6] == '.' && digit(version[7]));

    const std::string expected_length = std::to_string(header.content_length);
    for (std::string_view field : header_lines(whole)) {
        ZYL_FUZZ_CHECK(!field.empty() && !is_blank(field.front()));
        const std::size_t colon = field.find(':');
        if (colon != std::string_view::npos && colon > 0) ZYL_FUZZ_CHECK(!is_blank(field[colon - 1]));
        if (starts_with_nocase(field, "content-length:"))
            ZYL_FUZZ_CHECK(canonical_length(field.substr(15)) == expected_length);
    }
}

// The relay looks for fields with these searches; a search in a lower-cased
// copy must find the same place.
void check_searches(const std::vector<char>& buffer, int end) {
    std::string lower(buffer.begin(), buffer.begin() + end);
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    for (const char* needle : {"\r\ntransfer-encoding:", "\r\nexpect:", " "}) {
        const std::size_t at = lower.find(needle);
        const int expected = at == std::string::npos ? -1 : static_cast<int>(at);
        ZYL_FUZZ_CHECK(ifind_text(buffer.data(), 0, end, needle) == expected);
        const std::size_t exact = std::string_view(buffer.data(), static_cast<std::size_t>(end)).find(needle);
        ZYL_FUZZ_CHECK(find_text(buffer.data(), 0, end, needle) ==
                       (exact == std::string_view::npos ? -1 : static_cast<int>(exact)));
    }
}

void check_complete_request(const request_scan_t& scan) {
    const auto& buffer = scan.buffer;
    const http_header_t& header = scan.header;
    check_header_end(buffer, header.header_end);
    check_searches(buffer, header.header_end + 2);
    ZYL_FUZZ_CHECK(header.host == header_value(buffer.data(), header.header_end, "host:"));
    for (const char* name : {"host:", "expect:", "content-length:", "transfer-encoding:", "cookie:"})
        check_value(buffer, header.header_end, name);
    expects_continue(buffer.data(), header.header_end);

    const outcome_t framing = attempt([&] {
        check_request_framing(buffer.data(), header.header_end);
        return true;
    });
    if (framing == outcome_t::complete) check_accepted_request(buffer, header);
}

bool same_request_result(const request_scan_t& a, const request_scan_t& b) {
    if (a.outcome != b.outcome || a.skipped != b.skipped) return false;
    if (a.outcome != outcome_t::complete) return true;
    return a.header.header_end == b.header.header_end && a.header.content_length == b.header.content_length &&
           a.header.target == b.header.target && a.header.host == b.header.host &&
           a.header.context == b.header.context;
}

struct response_scan_t {
    outcome_t outcome = outcome_t::incomplete;
    http_header_t header;
    int status = 0;
    int interim = 0;
    std::vector<char> buffer;
};

bool is_interim(int status) { return status >= 100 && status < 200 && status != 101; }

// The relay reads a worker's answer the same way, and passes interim
// responses (1xx but 101) on before it waits for the final one.
response_scan_t scan_response(const char* data, const std::vector<std::size_t>& pieces) {
    response_scan_t scan;
    scan.header = used_header();
    std::size_t at = 0;
    for (std::size_t piece : pieces) {
        if (piece == 0) continue;
        scan.buffer.insert(scan.buffer.end(), data + at, data + at + piece);
        at += piece;
        for (;;) {
            std::vector<char> exact(scan.buffer);
            scan.outcome = attempt(
                [&] { return parse_response_header(exact.data(), static_cast<int>(exact.size()), scan.header); });
            if (scan.outcome == outcome_t::incomplete) {
                ZYL_FUZZ_CHECK(scan.header.header_end == -1);
                break;
            }
            if (scan.outcome != outcome_t::complete) return scan;
            check_header_end(exact, scan.header.header_end);
            ZYL_FUZZ_CHECK(scan.header.target.empty() && scan.header.host.empty());
            std::string connection = header_value(exact.data(), scan.header.header_end, "connection:");
            for (char& c : connection)
                if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
            ZYL_FUZZ_CHECK(scan.header.connection == connection);
            scan.status = response_status(exact.data(), scan.header.header_end);
            ZYL_FUZZ_CHECK(scan.status >= 0 && scan.status <= 999);
            if (!is_interim(scan.status)) return scan;
            scan.buffer.erase(scan.buffer.begin(), scan.buffer.begin() + scan.header.header_end + 4);
            ++scan.interim;
        }
    }
    scan.outcome = outcome_t::incomplete;
    return scan;
}

bool same_response_result(const response_scan_t& a, const response_scan_t& b) {
    if (a.outcome != b.outcome || a.interim != b.interim) return false;
    if (a.outcome != outcome_t::complete) return true;
    return a.header.header_end == b.header.header_end && a.header.content_length == b.header.content_length &&
           a.header.connection == b.header.connection && a.status == b.status;
}

bool is_prefix(const std::vector<char>& prefix, const std::vector<char>& of) {
    return prefix.size() <= of.size() && std::equal(prefix.begin(), prefix.end(), of.begin());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    split_input_t input;
    if (!zyl_fuzz::read_split_input(data, size, 0, input)) return 0;
    const std::vector<std::size_t> whole{input.size};

    const request_scan_t request = scan_request(input.payload, input.pieces);
    const request_scan_t request_at_once = scan_request(input.payload, whole);
    ZYL_FUZZ_CHECK(same_request_result(request, request_at_once));
    ZYL_FUZZ_CHECK(is_prefix(request.buffer, request_at_once.buffer));
    if (request.outcome == outcome_t::complete) check_complete_request(request);

    const response_scan_t response = scan_response(input.payload, input.pieces);
    const response_scan_t response_at_once = scan_response(input.payload, whole);
    ZYL_FUZZ_CHECK(same_response_result(response, response_at_once));
    return 0;
}
