#pragma once
// Choice of the handler that serves a request, by its Host value and target.
//
// A path pattern is text of '/'-separated segments with at most one '*'.
// Matching ignores leading '/', treats a run of '/' as one, ignores a '/' at
// the end, and lets '*' stand for the whole rest of the path. Patterns are
// compared character by character, so "/api*" also covers "/apis".

#include "server/config.h"
#include "support/http_header.h"

#include <vector>

namespace application {

// The position matching looks at after the one at position: runs of '/' are
// passed to their last '/', and a '/' that ends the text is passed.
int path_next(const char* text, int position);

// Whether the pattern matches the path. exact: matched to the end without a
// '*'. width: the '/' separators of the pattern passed before the '*' (or
// the end); INT_MAX when it does not match.
bool path_match(const char* pattern, const char* path, bool& exact, int& width);

// The index of the handler that serves the request. A handler whose host is
// set and equal beats every handler without a host; within each group an
// exact path beats a wildcard (fewest '/' before the '*' first), which beats
// an empty path; remaining ties go to the earlier handler. Throws
// std::runtime_error when none qualifies.
int select_handler(const std::vector<handler_config_t>& handlers, const http_header_t& request);

}  // namespace application
