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
        const bool host_equal = handler.host == request.host;
        const bool path_empty = handler.path.empty();
        bool exact = false;
        int width = 0;
        bool matched = true;
        if (!path_empty) matched = path_match(handler.path.c_str(), request.target.c_str(), exact, width);

        if (!host_empty) {
            if (!host_equal) continue;
            if (!path_empty && exact) return n;
            if (rank >= 1 && !path_empty && matched && (rank != 1 || width < best_width)) {
                best = n;
                rank = 1;
                best_width = width;
            } else if (rank > 2 && path_empty) {
                best = n;
                rank = 2;
                best_width = 0;
            }
        } else if (rank > 3 && !path_empty && exact) {
            best = n;
            rank = 3;
            best_width = 0;
        } else if (rank >= 4 && !path_empty && matched && (rank != 4 || width < best_width)) {
            best = n;
            rank = 4;
            best_width = width;
        } else if (rank > 5 && path_empty) {
            best = n;
            rank = 5;
            best_width = 0;
        }
    }
    if (best == -1)
        throw std::runtime_error("Missing request handler for host '" + request.host + "' with path '" +
                                 request.target + "'");
    return best;
}

}  // namespace application
