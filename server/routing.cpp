#include "server/routing.h"

#include <climits>
#include <stdexcept>

namespace application {

int path_next(const char* text, int x) {
    ++x;
    while (text[x] == '/' && text[x + 1] == '/') ++x;
    if (text[x] == '/' && text[x + 1] == '\0') ++x;
    return x;
}

bool path_match(const char* pattern, const char* path, bool& exact, int& width) {
    int i = 0;
    int j = 0;
    while (pattern[i] == '/') ++i;
    while (path[j] == '/') ++j;
    int count = 0;
    for (;;) {
        if (pattern[i] == '\0' && path[j] == '\0') {
            exact = true;
            width = count;
            return true;
        }
        if (pattern[i] == '*') {
            exact = false;
            width = count;
            return true;
        }
        if (pattern[i] != path[j]) {
            exact = false;
            width = INT_MAX;
            return false;
        }
        if (pattern[i] == '/') ++count;
        i = path_next(pattern, i);
        j = path_next(path, j);
    }
}

int select_handler(const std::vector<handler_config_t>& handlers, const http_header_t& request) {
    int best = -1;
    int rank = INT_MAX;
    int best_width = 0;
    for (int n = 0; n < static_cast<int>(handlers.size()); ++n) {
        const handler_config_t& handler = handlers[n];
        const bool host_empty = handler.host.empty();
        const bool path_empty = handler.path.empty();
        // A handler set for another host, or whose path does not match, never
        // serves the request.
        if (!host_empty && handler.host != request.host) continue;
        bool exact = false;
        int width = 0;
        if (!path_empty && !path_match(handler.path.c_str(), request.target.c_str(), exact, width)) continue;
        // Lower ranks win: a handler for the request's own host beats every
        // handler without a host; within each, an exact path beats a wildcard,
        // which beats an empty path.
        const int base = host_empty ? 3 : 0;
        const int candidate = base + (path_empty ? 2 : exact ? 0 : 1);
        if (candidate == 0) return n;
        // Among wildcards the one whose '*' comes after fewer separators wins;
        // otherwise the earlier handler keeps its place.
        const bool wildcard = candidate == 1 || candidate == 4;
        if (candidate < rank || (candidate == rank && wildcard && width < best_width)) {
            best = n;
            rank = candidate;
            best_width = wildcard ? width : 0;
        }
    }
    if (best == -1)
        throw std::runtime_error("Missing request handler for host '" + request.host + "' with path '" +
                                 request.target + "'");
    return best;
}

}  // namespace application
