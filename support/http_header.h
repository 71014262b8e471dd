#pragma once
// Scanning of HTTP/1.x request and response headers in a receive buffer.
//
// The relay calls a parser after every read until the header is complete. The
// parsers do not parse HTTP in general: they find the end of the header and
// pick out the few values that routing and relaying need. Everything else is
// passed on unchanged. Names are compared ASCII-case-insensitively and only at
// the start of a header line, never inside the request line or another line.

#include <cstdint>
#include <string>

struct http_header_t {
    // Position of the first CR LF CR LF; -1 while the header is incomplete.
    int header_end = -1;
    // Content-Length; 0 when absent or empty.
    std::uint64_t content_length = 0;
    // The bytes between the first and the second blank of the header.
    std::string target;
    std::string host;
    // Connection header of a response, lower-cased.
    std::string connection;
    // "___zyl___context=" cookie, else the "zyl-context:" header.
    std::string context;
};

// False while data holds no CR LF CR LF yet. Throws std::runtime_error
// "Invalid request http header" for a complete header with fewer than two
// blanks, std::invalid_argument / std::out_of_range for a bad Content-Length.
bool parse_request_header(const char* data, int size, http_header_t& header);

// False while incomplete; throws only for a bad Content-Length.
bool parse_response_header(const char* data, int size, http_header_t& header);

// Bytes of empty lines (CR LF) at the start of data. A server skips them
// before a request line (RFC 9112, section 2.2); a lone CR at the end is not
// counted, as it may be the start of one more.
int leading_empty_lines(const char* data, int size);

// Refuses, with std::runtime_error, a complete request header that a worker
// could read differently from the relay (RFC 9112, sections 2.2, 3, 5 and
// 6.3): a request line other than `method SP target SP HTTP/d.d` ("Invalid
// request http header"), a line end other than CR LF, a folded line, blanks
// between a field name and its colon, and Content-Length fields with
// different values. header_end as set by parse_request_header.
void check_request_framing(const char* data, int header_end);

// The request asks for "100 Continue" before it sends its body.
bool expects_continue(const char* data, int header_end);

// The three-digit status code of a complete response header; 0 when the
// status line holds none.
int response_status(const char* data, int header_end);

// Value of the first header line that starts with name (colon included),
// without its leading blanks and control bytes; trailing blanks stay.
// header_end as set by the parsers. Empty when there is no such line.
std::string header_value(const char* data, int header_end, const char* name);

// First position p, from <= p, where the whole needle lies before end; -1 if
// none. from must not be negative.
int find_text(const char* data, int from, int end, const char* needle);
// The same, with ASCII letters compared regardless of case.
int ifind_text(const char* data, int from, int end, const char* needle);

// Equal, or equal once ASCII capitals are lower-cased.
bool char_iequal(char a, char b);
