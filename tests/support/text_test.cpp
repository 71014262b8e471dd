/*
 * Tests the text helpers of support/text.h: comment stripping for JSON-like text, UTF-8 to path
 * conversion, UTF-8 validation, system error text and the running binary's folder. Each
 * comment-stripping case checks the exact output and then hands it to Boost's JSON reader. With a
 * key, the case reads that key's value back; without one, it expects the reader to throw.
 */
#include "support/text.h"

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <gtest/gtest.h>

#include <cerrno>
#include <sstream>

namespace {

// Throws boost::property_tree::json_parser_error on text it refuses, which the cases with no key
// rely on.
boost::property_tree::ptree parse(const std::string& json) {
    boost::property_tree::ptree tree;
    std::istringstream in(json);
    boost::property_tree::read_json(in, tree);
    return tree;
}

TEST(StripJsonComments, TableOfInputsEachParsesAsJson) {
    struct case_t {
        const char* input;
        const char* expected;
        const char* key;    // read back from the parsed result
        const char* value;
    };
    const case_t cases[] = {
        {"{\"a\": \"1\"} // tail\r\n", "{\"a\": \"1\"} \n", "a", "1"},
        {"{\"a\": 1, /* gone */ \"b\": \"2\"}", "{\"a\": 1,  \"b\": \"2\"}", "b", "2"},
        {"{/*/\"a\": \"x\"}", "{\"a\": \"x\"}", "a", "x"},
        {"{'a': 'x\"y', 'b': 'z'}", "{\"a\": \"x\"y\", \"b\": \"z\"}", nullptr, nullptr},
        {"{\"url\": \"http://h/*x*/\"}", "{\"url\": \"http://h/*x*/\"}", "url", "http://h/*x*/"},
        {"{\"a\": \"q\\\\\"} // c", "{\"a\": \"q\\\\\"} ", "a", "q\\"},
        {"{\"a\": \"q\\\\\\\"//\"}", "{\"a\": \"q\\\\\\\"//\"}", "a", "q\\\"//"},
        {"{'u': 'http://x//y'} /* z */", "{\"u\": \"http://x//y\"} ", "u", "http://x//y"},
        {"{'a': 'it\\'s'}", "{\"a\": \"it\\'s\"}", nullptr, nullptr},
        {"{\"a\": 1 /* never closed", "{\"a\": 1 ", nullptr, nullptr},
    };
    for (const auto& c : cases) {
        auto result = zyl::strip_json_comments(c.input);
        EXPECT_EQ(result, c.expected) << c.input;
        if (c.key) {
            EXPECT_EQ(parse(result).get<std::string>(c.key), c.value) << c.input;
        } else {
            // An inner double quote or an escaped single quote, and an
            // unclosed comment, leave text the JSON reader refuses.
            EXPECT_THROW(parse(result), boost::property_tree::json_parser_error) << c.input;
        }
    }
}

TEST(StripJsonComments, StopsAtTheFirstZeroByte) {
    // The explicit length of 16 keeps the bytes after the zero in the string; only the 8 bytes
    // before it are expected back.
    std::string text("{\"a\": 1}\0garbage", 16);
    EXPECT_EQ(zyl::strip_json_comments(text.c_str()), "{\"a\": 1}");
}

TEST(Utf8ToPath, SeparatorsCollapseAndLeadingSlashStays) {
    struct case_t {
        const char* input;
        const char* expected;
    };
    // Backslashes become slashes, repeated and trailing separators collapse, and "//srv" keeps a
    // single leading slash.
    const case_t cases[] = {
        {"/logs/app", "/logs/app"}, {"logs//app/", "logs/app"},  {"logs\\app", "logs/app"},
        {"", ""},                   {"//srv//x", "/srv/x"},      {"server-", "server-"},
    };
    for (const auto& c : cases) EXPECT_EQ(zyl::utf8_to_path(c.input).string(), c.expected) << c.input;
}

TEST(Utf8Check, RejectsInvalidSequences) {
    EXPECT_NO_THROW(zyl::check_utf8("plain"));
    EXPECT_NO_THROW(zyl::check_utf8("caf\xc3\xa9 \xf0\x9f\x98\x80"));
    for (const char* bad : {"\xc3", "\xc0\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xff", "a\x80"}) {
        EXPECT_THROW(zyl::check_utf8(bad), std::range_error) << bad;
    }
    // utf8_to_path validates its input the same way check_utf8 does.
    EXPECT_THROW(zyl::utf8_to_path("bad\xff"), std::range_error);
}

TEST(ErrorMessage, SystemTextWithoutLineEnd) {
    auto text = zyl::error_message(ECONNREFUSED);
    EXPECT_FALSE(text.empty());
    EXPECT_NE(text.back(), '\n');
    EXPECT_EQ(zyl::error_message(0), "");
}

TEST(ExecutableDirectory, IsTheFolderOfTheRunningBinary) {
    auto dir = zyl::executable_directory();
    EXPECT_TRUE(std::filesystem::is_directory(dir));
    // Holds only while this test binary is named support_tests.
    EXPECT_TRUE(std::filesystem::exists(dir / "support_tests"));
}

}  // namespace
