/*
 * Table-driven tests pin down the router's path matching and handler selection. path_match is
 * checked for its return value and for both out-parameters, exact and width, on patterns with
 * slashes, wildcards and queries. path_next is checked for how it steps over runs of slashes.
 * select_handler is checked for which of a list of host/path handlers wins a request, or for the
 * exact error it throws when none qualifies. Each row carries its own expected outcome, so a
 * change in behaviour shows up as a failing row.
 */
#include "server/routing.h"

#include <gtest/gtest.h>

#include <climits>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace {

using application::path_match;
using application::path_next;
using application::select_handler;

// One row gives the pattern tried against the path, the expected return value, and the exact and
// width values the call must leave behind. A failed match expects exact false and width INT_MAX.
struct match_case_t {
    const char* pattern;
    const char* path;
    bool matched;
    bool exact;
    int width;
};

// Lets gtest name a failing row by its pattern and path instead of dumping the struct's bytes.
void PrintTo(const match_case_t& c, std::ostream* os) { *os << "'" << c.pattern << "' on '" << c.path << "'"; }

class path_match_test : public testing::TestWithParam<match_case_t> {};

TEST_P(path_match_test, matches_as_listed) {
    const auto& c = GetParam();
    // Both outputs start at the opposite of what is expected, so the checks below fail unless
    // path_match writes exact and width on a miss as well as on a hit.
    bool exact = !c.exact;
    int width = -1;
    EXPECT_EQ(path_match(c.pattern, c.path, exact, width), c.matched);
    EXPECT_EQ(exact, c.exact);
    EXPECT_EQ(width, c.width);
}

INSTANTIATE_TEST_SUITE_P(
    cases, path_match_test,
    testing::Values(
        // Leading, repeated and trailing slashes do not count.
        match_case_t{"/api", "/api", true, true, 0}, match_case_t{"/api", "//api", true, true, 0},
        match_case_t{"/api", "/api/", true, true, 0}, match_case_t{"/api", "api", true, true, 0},
        match_case_t{"/a//b", "/a/b", true, true, 1}, match_case_t{"/a/b/", "/a//b", true, true, 1},
        // The query is part of the target.
        match_case_t{"/api", "/api?x=1", false, false, INT_MAX},
        match_case_t{"/api", "/api/users", false, false, INT_MAX},
        match_case_t{"/api", "/ap", false, false, INT_MAX},
        // '*' takes the whole rest, character by character.
        match_case_t{"/api/*", "/api/users", true, false, 1}, match_case_t{"/api/*", "/api/users/1", true, false, 1},
        match_case_t{"/api/*", "/api", false, false, INT_MAX}, match_case_t{"/api/*", "/api/", false, false, INT_MAX},
        match_case_t{"/api*", "/apis", true, false, 0}, match_case_t{"/api*", "/api", true, false, 0},
        match_case_t{"/api/users/*", "/api/users/7", true, false, 2}, match_case_t{"*", "/anything/at/all", true, false, 0},
        match_case_t{"/*", "/", true, false, 0}, match_case_t{"/*", "/x/y", true, false, 0},
        // Whatever follows the '*' is ignored.
        match_case_t{"/a/*/c", "/a/b/d", true, false, 1}));

// From index 0 the result is the next character when no slash follows ('ab'). It is the lone '/'
// when text comes after it ('a/b'), and the last slash of a longer run ('a//b'). When only slashes
// remain up to the end, the result is the string's length.
TEST(path_next_test, passes_runs_of_slashes_and_a_trailing_slash) {
    EXPECT_EQ(path_next("a//b", 0), 2);   // to the last '/' of the run
    EXPECT_EQ(path_next("a/", 0), 2);     // the trailing '/' is passed
    EXPECT_EQ(path_next("a///", 0), 4);   // a trailing run too
    EXPECT_EQ(path_next("ab", 0), 1);
    EXPECT_EQ(path_next("a/b", 0), 1);
}

// The handlers are listed in order as (host, path) pairs, and expected is an index into that list.
struct route_case_t {
    const char* name;
    std::vector<std::pair<std::string, std::string>> handlers;  // host, path
    std::string host;
    std::string target;
    int expected;  // -1: no handler qualifies
};

// Names each handler by its position (h0, h1, ...), so only host and path vary between rows and
// the other handler_config_t fields keep their defaults.
std::vector<handler_config_t> make_handlers(const std::vector<std::pair<std::string, std::string>>& list) {
    std::vector<handler_config_t> handlers;
    for (const auto& [host, path] : list) {
        handler_config_t h;
        h.name = "h" + std::to_string(handlers.size());
        h.host = host;
        h.path = path;
        handlers.push_back(h);
    }
    return handlers;
}

void PrintTo(const route_case_t& c, std::ostream* os) { *os << c.name; }

class select_handler_test : public testing::TestWithParam<route_case_t> {};

TEST_P(select_handler_test, chooses_the_listed_handler) {
    const auto& c = GetParam();
    auto handlers = make_handlers(c.handlers);
    http_header_t request;
    request.host = c.host;
    request.target = c.target;
    // A non-negative index is compared directly. Otherwise the call must throw std::runtime_error
    // whose text quotes the host and target unchanged.
    if (c.expected >= 0) {
        EXPECT_EQ(select_handler(handlers, request), c.expected);
    } else {
        try {
            select_handler(handlers, request);
            // FAIL() ends the test here if select_handler returned instead of throwing. An
            // exception of any other type escapes the catch, and gtest reports it as an error.
            FAIL() << "no handler should qualify";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()),
                      "Missing request handler for host '" + c.host + "' with path '" + c.target + "'");
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    cases, select_handler_test,
    testing::Values(
        route_case_t{"exact_path_without_host", {{"", "/web/*"}, {"", "/api"}}, "h", "//api/", 1},
        route_case_t{"exact_beats_wildcard_whatever_the_order", {{"", "/api*"}, {"", "/api"}}, "", "/api", 1},
        route_case_t{"fewer_slashes_before_star_win", {{"", "/api/users/*"}, {"", "/api/*"}}, "", "/api/users/7", 1},
        route_case_t{"fewer_slashes_win_listed_first", {{"", "/api/*"}, {"", "/api/users/*"}}, "", "/api/users/7", 0},
        route_case_t{"equal_width_keeps_the_earlier", {{"", "/a*"}, {"", "/ab*"}}, "", "/abc", 0},
        route_case_t{"wildcard_beats_empty_path", {{"", ""}, {"", "/x/*"}}, "", "/x/1", 1},
        route_case_t{"empty_path_takes_the_rest", {{"", ""}, {"", "/x/*"}}, "", "/y", 0},
        route_case_t{"host_beats_no_host", {{"", ""}, {"H", ""}}, "H", "/p", 1},
        route_case_t{"port_suffix_is_part_of_the_host", {{"", ""}, {"H", ""}}, "H:8080", "/p", 0},
        route_case_t{"host_compared_with_case", {{"", ""}, {"h", "/p"}}, "H", "/p", 0},
        route_case_t{"host_with_any_path_beats_exact_path_without_host", {{"", "/p"}, {"H", "/*"}}, "H", "/p", 1},
        route_case_t{"host_exact_stops_the_scan", {{"H", "/p"}, {"H", "/p"}}, "H", "/p", 0},
        route_case_t{"host_exact_beats_host_wildcard", {{"H", "/*"}, {"H", "/p"}}, "H", "/p", 1},
        route_case_t{"host_wildcard_beats_host_only", {{"H", ""}, {"H", "/p*"}}, "H", "/pq", 1},
        route_case_t{"same_host_empty_paths_earlier_wins", {{"H", ""}, {"H", ""}}, "H", "/z", 0},
        route_case_t{"exact_paths_without_host_earlier_wins", {{"", "/p"}, {"", "//p/"}}, "", "/p", 0},
        route_case_t{"other_host_never_chosen", {{"G", ""}, {"", "/p"}}, "H", "/q", -1},
        route_case_t{"no_host_header_only_hostless_handlers", {{"H", ""}, {"", "/*"}}, "", "/q", 1},
        route_case_t{"nothing_matches", {{"", "/api"}, {"", "/web/*"}}, "example.org", "/other", -1},
        route_case_t{"no_handlers", {}, "", "/", -1}),
    [](const testing::TestParamInfo<route_case_t>& info) { return std::string(info.param.name); });

}  // namespace
