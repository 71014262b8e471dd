/*
 * Tests the header parsing used by the relay: the request and response parsers fill an
 * http_header_t once a buffer holds the whole header, lookup helpers find fields and text, and the
 * framing checks vet a request before a worker sees it. Each request case is parsed whole and as
 * every growing prefix. The header object passed in still holds an earlier request's values, so
 * the tests check the incomplete result and which fields are overwritten. Failures come as
 * exceptions whose type, and for framing whose message, the tables fix.
 */
#include "support/http_header.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// What a parse must do: fill the header, or throw runtime_error, invalid_argument or out_of_range.
enum class outcome_t { ok, invalid_header, invalid_argument, out_of_range };

// Fields left at their defaults are what a request lacking them must give: empty target, host and
// context, and length 0.
struct request_case_t {
    const char* label;
    std::string buffer;
    outcome_t outcome = outcome_t::ok;
    std::string target{};
    std::string host{};
    std::uint64_t content_length = 0;
    std::string context{};
};

const std::vector<request_case_t>& request_cases() {
    // The table pins these rules. The target is the text between the first two blanks, searched
    // past the request line if need be. Host and Content-Length come from the first line starting
    // with the name in any case, skipping leading blanks and control bytes but keeping trailing
    // ones. The length is unsigned decimal: a sign or inner character gives invalid_argument, and
    // anything above 18446744073709551615 gives out_of_range. The context comes from
    // ___zyl___context in the first Cookie line, or from zyl-context when that is absent or empty.
    static const std::vector<request_case_t> cases = {
        {"plain", "GET /a/b?c HTTP/1.1\r\nHost: example.com\r\nContent-Length: 42\r\n\r\n", outcome_t::ok,
         "/a/b?c", "example.com", 42},
        {"upper-case name, no blank", "POST /p HTTP/1.1\r\nCONTENT-LENGTH:42\r\nHOST:h\r\n\r\nbody", outcome_t::ok,
         "/p", "h", 42},
        {"no content length", "GET / HTTP/1.1\r\nHost: h\r\n\r\n", outcome_t::ok, "/", "h", 0},
        {"no header lines", "GET / HTTP/1.0\r\n\r\n", outcome_t::ok, "/", "", 0},
        {"context cookie between pairs", "GET / HTTP/1.1\r\nCookie: a=1; ___zyl___context=abc; b=2\r\n\r\n",
         outcome_t::ok, "/", "", 0, "abc"},
        {"context cookie last", "GET / HTTP/1.1\r\ncookie: a=1; ___zyl___context=abc\r\n\r\n", outcome_t::ok, "/",
         "", 0, "abc"},
        {"context header without cookie pair", "GET / HTTP/1.1\r\nCookie: a=1\r\nzyl-context: xyz\r\n\r\n",
         outcome_t::ok, "/", "", 0, "xyz"},
        {"empty context cookie falls back", "GET / HTTP/1.1\r\nZYL-Context: xyz\r\nCookie: ___zyl___context=;x=1\r\n\r\n",
         outcome_t::ok, "/", "", 0, "xyz"},
        {"cookie wins over header", "GET / HTTP/1.1\r\nzyl-context: xyz\r\nCookie: ___zyl___context=c1\r\n\r\n",
         outcome_t::ok, "/", "", 0, "c1"},
        {"only the first cookie line", "GET / HTTP/1.1\r\nCookie: a=1\r\nCookie: ___zyl___context=abc\r\n\r\n",
         outcome_t::ok, "/", "", 0, ""},
        {"x-host before host", "GET / HTTP/1.1\r\nx-host: wrong\r\nHost: right\r\n\r\n", outcome_t::ok, "/", "right"},
        {"longer name with the same start", "GET / HTTP/1.1\r\nHostname: wrong\r\nHost: right\r\n\r\n", outcome_t::ok,
         "/", "right"},
        {"name inside another value", "GET / HTTP/1.1\r\nReferer: http://x/?host: wrong\r\nHost: right\r\n\r\n",
         outcome_t::ok, "/", "right"},
        {"length name inside the target", "GET /?content-length:5 HTTP/1.1\r\nHost: h\r\n\r\n", outcome_t::ok,
         "/?content-length:5", "h", 0},
        {"first host line wins", "GET / HTTP/1.1\r\nHost: one\r\nHost: two\r\n\r\n", outcome_t::ok, "/", "one"},
        {"trailing blanks kept", "GET / HTTP/1.1\r\nHost: a.b  \r\n\r\n", outcome_t::ok, "/", "a.b  "},
        {"leading blanks and controls skipped", "GET / HTTP/1.1\r\nHost:\t \x01" "a\r\n\r\n", outcome_t::ok, "/", "a"},
        {"empty value", "GET / HTTP/1.1\r\nHost:\r\nContent-Length:   \r\n\r\n", outcome_t::ok, "/", "", 0},
        {"length with blanks around", "GET / HTTP/1.1\r\nContent-Length: \t 42 \t\r\n\r\n", outcome_t::ok, "/", "", 42},
        {"length with leading zeros", "GET / HTTP/1.1\r\nContent-Length: 0042\r\n\r\n", outcome_t::ok, "/", "", 42},
        {"largest length", "GET / HTTP/1.1\r\nContent-Length: 18446744073709551615\r\n\r\n", outcome_t::ok, "/", "",
         18446744073709551615ull},
        {"blanks searched past the request line", "GET\r\nHost: a b\r\n\r\n", outcome_t::ok, "a", "a b"},
        {"no blank", "GET/\r\n\r\n", outcome_t::invalid_header},
        {"one blank", "GET /\r\nHost:x\r\n\r\n", outcome_t::invalid_header},
        {"second blank only behind the header", "GET /a\r\n\r\nPOST /b HTTP/1.1\r\n\r\n", outcome_t::invalid_header},
        {"negative length", "GET / HTTP/1.1\r\nContent-Length: -1\r\n\r\n", outcome_t::invalid_argument},
        {"signed length", "GET / HTTP/1.1\r\nContent-Length: +5\r\n\r\n", outcome_t::invalid_argument},
        {"length with a letter after", "GET / HTTP/1.1\r\nContent-Length: 42abc\r\n\r\n", outcome_t::invalid_argument},
        {"length with an inner blank", "GET / HTTP/1.1\r\nContent-Length: 4 2\r\n\r\n", outcome_t::invalid_argument},
        {"length not a number", "GET / HTTP/1.1\r\nContent-Length: abc\r\n\r\n", outcome_t::invalid_argument},
        {"length overflow by one", "GET / HTTP/1.1\r\nContent-Length: 18446744073709551616\r\n\r\n",
         outcome_t::out_of_range},
        {"length far too long", "GET / HTTP/1.1\r\nContent-Length: 99999999999999999999999\r\n\r\n",
         outcome_t::out_of_range},
    };
    return cases;
}

// Offset where CRLFCRLF starts, which header_end must equal; a buffer without it gives -1 as npos
// converts.
int expected_end(const std::string& buffer) { return static_cast<int>(buffer.find("\r\n\r\n")); }

// Parses and checks one complete request buffer. The header object comes in
// with values from an earlier request, as it does in the relay.
void check_request(const request_case_t& c, const char* data, int size, http_header_t& header) {
    switch (c.outcome) {
    case outcome_t::ok:
        // A request parse must leave connection alone; used_header sets it to "untouched" to check
        // that.
        ASSERT_TRUE(parse_request_header(data, size, header));
        EXPECT_EQ(header.header_end, expected_end(c.buffer));
        EXPECT_EQ(header.target, c.target);
        EXPECT_EQ(header.host, c.host);
        EXPECT_EQ(header.content_length, c.content_length);
        EXPECT_EQ(header.context, c.context);
        EXPECT_EQ(header.connection, "untouched");
        break;
    case outcome_t::invalid_header:
        try {
            parse_request_header(data, size, header);
            ADD_FAILURE() << "no exception";
        } catch (const std::runtime_error& e) {
            // Only a request line lacking its second blank gives this runtime_error; length errors
            // keep their own exception types.
            EXPECT_STREQ(e.what(), "Invalid request http header");
        }
        break;
    case outcome_t::invalid_argument:
        EXPECT_THROW(parse_request_header(data, size, header), std::invalid_argument);
        break;
    case outcome_t::out_of_range:
        EXPECT_THROW(parse_request_header(data, size, header), std::out_of_range);
        break;
    }
}

// Values a parse must either overwrite or, for fields it does not set, keep; header_end 7 and
// length 99 differ from every table result.
http_header_t used_header() {
    http_header_t header;
    header.header_end = 7;
    header.content_length = 99;
    header.target = "old-target";
    header.host = "old-host";
    header.connection = "untouched";
    header.context = "old-context";
    return header;
}

TEST(HttpHeaderRequest, TableOfBuffers) {
    for (const auto& c : request_cases()) {
        SCOPED_TRACE(c.label);
        // A fresh used header per case, so one case's results cannot carry into the next.
        auto header = used_header();
        check_request(c, c.buffer.data(), static_cast<int>(c.buffer.size()), header);
    }
}

// The relay parses after every read; each prefix is copied into a buffer of
// its own size so that a read past the received bytes shows under ASan.
TEST(HttpHeaderRequest, GrowingPrefixesAreIncompleteUntilTheEnd) {
    for (const auto& c : request_cases()) {
        SCOPED_TRACE(c.label);
        // complete counts the four CRLFCRLF bytes; for example, "GET / HTTP/1.0\r\n\r\n" has its
        // end at 14 and is complete at 18 bytes.
        const int complete = expected_end(c.buffer) + 4;
        // One header across all prefixes, so each incomplete parse must reset header_end to -1 and
        // leave target and context as they were.
        auto header = used_header();
        for (int n = 0; n <= static_cast<int>(c.buffer.size()); ++n) {
            std::vector<char> prefix(c.buffer.begin(), c.buffer.begin() + n);
            if (n < complete) {
                ASSERT_FALSE(parse_request_header(prefix.data(), n, header)) << "prefix " << n;
                EXPECT_EQ(header.header_end, -1);
                EXPECT_EQ(header.target, "old-target");
                EXPECT_EQ(header.context, "old-context");
            } else {
                SCOPED_TRACE("prefix " + std::to_string(n));
                // From the complete length on, body bytes included, every prefix gives the full
                // result or the same exception.
                check_request(c, prefix.data(), n, header);
            }
        }
    }
}

TEST(HttpHeaderRequest, CrLfCrMissingItsLastByteIsIncomplete) {
    http_header_t header;
    // 26 bytes ending in CR LF CR stay incomplete; the final LF completes them, with header_end at
    // 23, where the last CRLFCRLF starts.
    std::string text = "GET / HTTP/1.1\r\nHost: h\r\n\r";
    EXPECT_FALSE(parse_request_header(text.data(), static_cast<int>(text.size()), header));
    text += "\n";
    ASSERT_TRUE(parse_request_header(text.data(), static_cast<int>(text.size()), header));
    EXPECT_EQ(header.header_end, 23);
    EXPECT_EQ(text.substr(23), "\r\n\r\n");
}

struct response_case_t {
    const char* label;
    std::string buffer;
    outcome_t outcome = outcome_t::ok;
    std::string connection{};
    std::uint64_t content_length = 0;
};

// Responses: the Connection value's ASCII letters are lower-cased, trailing blanks kept, field
// names inside the status line or a value ignored, target and host emptied and context kept.
TEST(HttpHeaderResponse, TableOfBuffers) {
    const std::vector<response_case_t> cases = {
        {"keep-alive", "HTTP/1.1 200 OK\r\nConnection: Keep-Alive\r\nContent-Length: 5\r\n\r\nhello", outcome_t::ok,
         "keep-alive", 5},
        {"no connection, no length", "HTTP/1.1 204 No Content\r\nX: y\r\n\r\n", outcome_t::ok, "", 0},
        {"trailing blanks kept", "HTTP/1.1 200 OK\r\nCONNECTION:CLOSE  \r\n\r\n", outcome_t::ok, "close  ", 0},
        {"only ASCII lower-cased", "HTTP/1.1 200 OK\r\nConnection: \xC3\x84X\r\n\r\n", outcome_t::ok, "\xC3\x84x", 0},
        {"name in the status line", "HTTP/1.1 200 connection: x\r\ncontent-length: 3\r\n\r\n", outcome_t::ok, "", 3},
        {"name inside a value", "HTTP/1.1 200 OK\r\nVia: connection: x\r\nConnection: close\r\n\r\n", outcome_t::ok,
         "close", 0},
        {"bad length", "HTTP/1.1 200 OK\r\nContent-Length: 1e3\r\n\r\n", outcome_t::invalid_argument},
        {"length overflow", "HTTP/1.1 200 OK\r\nContent-Length: 20000000000000000000\r\n\r\n", outcome_t::out_of_range},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const int complete = expected_end(c.buffer) + 4;
        for (int n = 0; n <= static_cast<int>(c.buffer.size()); ++n) {
            SCOPED_TRACE("prefix " + std::to_string(n));
            std::vector<char> prefix(c.buffer.begin(), c.buffer.begin() + n);
            // Unlike the request test, each prefix gets a fresh header; connection is preset so
            // that an unchanged value fails the cases without a Connection field.
            auto header = used_header();
            header.connection = "old-connection";
            if (n < complete) {
                EXPECT_FALSE(parse_response_header(prefix.data(), n, header));
                EXPECT_EQ(header.header_end, -1);
                EXPECT_EQ(header.target, "old-target");
                continue;
            }
            switch (c.outcome) {
            case outcome_t::ok:
                ASSERT_TRUE(parse_response_header(prefix.data(), n, header));
                EXPECT_EQ(header.header_end, expected_end(c.buffer));
                EXPECT_EQ(header.connection, c.connection);
                EXPECT_EQ(header.content_length, c.content_length);
                EXPECT_EQ(header.target, "");
                EXPECT_EQ(header.host, "");
                EXPECT_EQ(header.context, "old-context");
                break;
            case outcome_t::invalid_argument:
                EXPECT_THROW(parse_response_header(prefix.data(), n, header), std::invalid_argument);
                break;
            case outcome_t::out_of_range:
                EXPECT_THROW(parse_response_header(prefix.data(), n, header), std::out_of_range);
                break;
            default:
                FAIL() << "no such response outcome";
            }
        }
    }
}

TEST(HttpHeaderValue, NamesMatchOnlyAtLineStarts) {
    // Only lines after the request line count, and only when the name, compared without case,
    // begins the line; the first match wins, so HOST beats Host.
    const std::string text =
        "GET /host:bad HTTP/1.1\r\nX-Host: no\r\nAccept: host: no\r\nHOST: \t yes \r\nHost: second\r\n\r\nHost: body";
    const int end = static_cast<int>(text.find("\r\n\r\n"));
    struct {
        const char* name;
        const char* value;
    } cases[] = {
        {"host:", "yes "},
        {"x-host:", "no"},
        {"accept:", "host: no"},
        {"accept", ": host: no"},  // without the colon the colon is part of the value
        {"missing:", ""},
        {"get", ""},  // the request line is not a header line
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(header_value(text.data(), end, c.name), c.value);
    }
    // An end of -1, as from a buffer with no blank line, finds nothing.
    EXPECT_EQ(header_value(text.data(), -1, "host:"), "");
}

TEST(HttpHeaderValue, HeaderEndLimitsTheSearch) {
    // Only the part before header_end counts, even if more lines follow.
    const std::string text = "GET / HTTP/1.1\r\nA: 1\r\nB: 2\r\n\r\n";
    // Offset 20 is the CR after "A: 1", so the B line lies wholly past the end.
    EXPECT_EQ(header_value(text.data(), 20, "a:"), "1");
    EXPECT_EQ(header_value(text.data(), 20, "b:"), "");
}

// Each finder gives the first offset at or after from where the needle fits wholly before end, or
// -1, and ifind_text folds ASCII case. From 1, "abc" is found at 6 exactly but at 3 folded, and an
// empty needle matches at from only while from < end.
TEST(HttpHeaderFind, FindTextAndIgnoringCase) {
    const char* data = "abcABCabc";
    struct {
        int from, end;
        const char* needle;
        int exact, folded;
    } cases[] = {
        {0, 9, "abc", 0, 0},
        {1, 9, "abc", 6, 3},
        {1, 9, "ABC", 3, 3},
        {0, 9, "cab", -1, 2},
        {1, 8, "abc", -1, 3},
        {4, 8, "abc", -1, -1},  // must fit wholly before end
        {6, 9, "abc", 6, 6},
        {0, 9, "abcABCabcX", -1, -1},
        {0, 9, "", 0, 0},
        {9, 9, "", -1, -1},
        {5, 3, "a", -1, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.needle) + " from " + std::to_string(c.from) + " end " + std::to_string(c.end));
        EXPECT_EQ(find_text(data, c.from, c.end, c.needle), c.exact);
        EXPECT_EQ(ifind_text(data, c.from, c.end, c.needle), c.folded);
    }
}

// Case folds only between A-Z and a-z; other byte pairs 0x20 apart stay different.
TEST(HttpHeaderFind, CharIequalFoldsOnlyAsciiLetters) {
    EXPECT_TRUE(char_iequal('a', 'A'));
    EXPECT_TRUE(char_iequal('Z', 'z'));
    EXPECT_TRUE(char_iequal('-', '-'));
    EXPECT_FALSE(char_iequal('a', 'b'));
    EXPECT_FALSE(char_iequal('@', '`'));  // 0x40 / 0x60 sit next to the letters
    EXPECT_FALSE(char_iequal('[', '{'));
    EXPECT_FALSE(char_iequal('\xC4', '\xE4'));  // Latin-1 capital / small A with diaeresis
    EXPECT_TRUE(char_iequal('\xC4', '\xC4'));
}

// ---- request framing: what the relay refuses before a worker sees it -------------

TEST(HttpHeaderFraming, TableOfRequestHeaders) {
    // check_request_framing throws runtime_error with the listed message. The request line needs a
    // token method, one blank, a non-empty target without control bytes, one blank and an
    // upper-case version such as HTTP/1.1, with nothing after it and no leading empty line. Lines
    // must end in CRLF. Continuation lines, blanks before a colon and Content-Length lines that
    // disagree, as 5, 05 and 6 do, are refused. A repeated 5 with a trailing blank, lines without
    // a colon and colons inside values pass.
    struct {
        const char* label;
        std::string buffer;
        const char* error;  // nullptr: accepted
    } cases[] = {
        {"plain", "GET /a?b HTTP/1.1\r\nHost: h\r\n\r\n", nullptr},
        {"no header lines", "OPTIONS * HTTP/1.0\r\n\r\n", nullptr},
        {"token method", "M-SEARCH! /x HTTP/1.1\r\n\r\n", nullptr},
        {"same length twice", "POST / HTTP/1.1\r\nContent-Length: 5\r\ncontent-length:5 \r\n\r\n", nullptr},
        {"colon in a value", "GET / HTTP/1.1\r\nHost: h:80\r\nX-A: a : b\r\n\r\n", nullptr},
        {"line without a colon", "GET / HTTP/1.1\r\nnot a field\r\n\r\n", nullptr},
        {"empty target", "GET  HTTP/1.1\r\n\r\n", "Invalid request http header"},
        {"two blanks", "GET  / HTTP/1.1\r\n\r\n", "Invalid request http header"},
        {"tab as separator", "GET\t/ HTTP/1.1\r\n\r\n", "Invalid request http header"},
        {"lower-case version", "GET / http/1.1\r\n\r\n", "Invalid request http header"},
        {"long version", "GET / HTTP/1.11\r\n\r\n", "Invalid request http header"},
        {"word after the version", "GET / HTTP/1.1 x\r\n\r\n", "Invalid request http header"},
        {"separator in the method", "GE:T / HTTP/1.1\r\n\r\n", "Invalid request http header"},
        {"control byte in the target", "GET /\x01 HTTP/1.1\r\n\r\n", "Invalid request http header"},
        {"leading empty line left in", "\r\nGET / HTTP/1.1\r\n\r\n", "Invalid request http header"},
        {"bare LF in a field", "GET / HTTP/1.1\r\nA: 1\nB: 2\r\n\r\n", "Invalid line end in the request header"},
        {"bare LF in the request line", "GET /\n HTTP/1.1\r\n\r\n", "Invalid line end in the request header"},
        {"bare CR", "GET / HTTP/1.1\r\nA: 1\r2\r\n\r\n", "Invalid line end in the request header"},
        {"folded with a blank", "GET / HTTP/1.1\r\nA: 1\r\n 2\r\n\r\n", "Folded line in the request header"},
        {"folded with a tab", "GET / HTTP/1.1\r\nA: 1\r\n\t2\r\n\r\n", "Folded line in the request header"},
        {"blank before the colon", "GET / HTTP/1.1\r\nHost : h\r\n\r\n", "Blank before a colon in the request header"},
        {"tab before the colon", "GET / HTTP/1.1\r\nContent-Length\t: 5\r\n\r\n",
         "Blank before a colon in the request header"},
        {"different lengths", "POST / HTTP/1.1\r\nContent-Length: 5\r\nContent-Length: 05 \r\nContent-Length: 6\r\n\r\n",
         "Conflicting Content-Length in the request header"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // end is where CRLFCRLF starts, so the check sees the request line and fields but not the
        // blank line.
        const int end = expected_end(c.buffer);
        ASSERT_GE(end, 0);
        if (!c.error) {
            EXPECT_NO_THROW(check_request_framing(c.buffer.data(), end));
            continue;
        }
        try {
            check_request_framing(c.buffer.data(), end);
            ADD_FAILURE() << "accepted";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), c.error);
        }
    }
}

// Only whole CRLF pairs at the very start count: "\r\n\r" gives 2, while a lone CR, a bare LF or
// CR CR LF give 0.
TEST(HttpHeaderFraming, LeadingEmptyLinesAreWholeCrLfPairs) {
    struct {
        std::string buffer;
        int skipped;
    } cases[] = {
        {"", 0}, {"\r", 0}, {"\r\n", 2}, {"\r\n\r", 2}, {"\r\n\r\nGET", 4}, {"\n\r\n", 0}, {"GET\r\n", 0}, {"\r\r\n", 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(leading_empty_lines(c.buffer.data(), static_cast<int>(c.buffer.size())), c.skipped)
            << testing::PrintToString(c.buffer);
}

TEST(HttpHeaderFraming, ExpectContinueAndStatusCodes) {
    // Needs an Expect field at a line start, in any case, whose value is 100-continue in any case,
    // with a trailing blank allowed but nothing longer.
    auto expects = [](const std::string& text) { return expects_continue(text.data(), expected_end(text)); };
    EXPECT_TRUE(expects("POST / HTTP/1.1\r\nExpect: 100-continue\r\n\r\n"));
    EXPECT_TRUE(expects("POST / HTTP/1.1\r\nexpect:100-Continue \r\n\r\n"));
    EXPECT_FALSE(expects("POST / HTTP/1.1\r\nExpect: 100-continue-x\r\n\r\n"));
    EXPECT_FALSE(expects("POST / HTTP/1.1\r\nX-Expect: 100-continue\r\n\r\n"));
    EXPECT_FALSE(expects("POST /?Expect: 100-continue HTTP/1.1\r\n\r\n"));

    // Reads a three-digit code after the version, giving 0 for four digits, a non-digit or no code
    // at all.
    auto status = [](const std::string& text) { return response_status(text.data(), expected_end(text)); };
    EXPECT_EQ(status("HTTP/1.1 200 OK\r\n\r\n"), 200);
    EXPECT_EQ(status("HTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\n"), 103);
    EXPECT_EQ(status("HTTP/1.1 204\r\n\r\n"), 204);
    EXPECT_EQ(status("HTTP/1.1 2000 OK\r\n\r\n"), 0);
    EXPECT_EQ(status("HTTP/1.1 2x0 OK\r\n\r\n"), 0);
    EXPECT_EQ(status("HTTP/1.1\r\n\r\n"), 0);
}

}  // namespace
