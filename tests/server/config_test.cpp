/*
 * Tests the server configuration reader. They cover the typed string and integer getters, the
 * exact error texts and inclusive bounds of every checked key, how limits and user settings pass
 * from server to endpoint to handler, the data-port, node-option and script-argument lists,
 * drawing the control port from free-port ranges, and loading the global settings files and the
 * server file. Most cases start from one valid configuration built by config_text and change, add
 * or drop a single member at one level. The text then goes through load, which returns the record,
 * or load_error, which returns the message. Parameterized suites use each case's name field as the
 * test-name suffix and as its printed form.
 */
#include "server/config.h"
#include "server/settings_files.h"
#include "support/random.h"
#include "test_support.h"

#include <boost/interprocess/shared_memory_object.hpp>
#include <boost/interprocess/sync/named_mutex.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

using boost::property_tree::ptree;

namespace {

// Members of a JSON object as raw JSON values, in order; nullopt drops one.
using keys_t = std::vector<std::pair<std::string, std::optional<std::string>>>;

// Applies the overrides in order. A key already present keeps its position and takes the new
// value; an unknown key is appended. Members whose value is nullopt are skipped when the text is
// written. Values are pasted in as raw JSON and keys are not escaped. Example: members a=1, b=2
// with overrides b=nullopt, c=3 gives {"a": 1, "c": 3}. members is taken by value, so the caller's
// list is never changed.
std::string object_text(keys_t members, const keys_t& overrides) {
    for (const auto& [key, value] : overrides) {
        // Only the first member with the key is matched. A key named twice in overrides therefore
        // ends with its last value, because the second override finds the entry the first one
        // replaced or appended.
        auto it = std::find_if(members.begin(), members.end(), [&](const auto& m) { return m.first == key; });
        if (it != members.end())
            it->second = value;
        else
            members.emplace_back(key, value);
    }
    std::string out = "{";
    for (const auto& [key, value] : members) {
        // A dropped member writes nothing, including no separator, so the baseline stays valid
        // JSON when any of its keys is removed.
        if (!value) continue;
        // A size above 1 means at least one member follows the opening brace, so the comma goes
        // only between members.
        if (out.size() > 1) out += ", ";
        out += "\"" + key + "\": " + *value;
    }
    return out + "}";
}

// Picks which of the four nested objects config_at hands its single override to.
enum class level_t { server, endpoint, handler, entry };

// A valid configuration with one endpoint, one handler and one server entry;
// each level's members can be replaced, added or dropped.
std::string config_text(const keys_t& server = {}, const keys_t& endpoint = {}, const keys_t& handler = {},
                        const keys_t& entry = {}) {
    // Built from the inside out: the handler text is embedded in the endpoint's handlers array,
    // and the endpoint and server entry in the top-level arrays. Overriding "handlers" at endpoint
    // level, or "endpoints" or "servers" at server level, therefore discards the built child
    // entirely. The HandlerNames tests use this to supply their own lists.
    std::string h = object_text({{"name", "\"h1\""}, {"processes", "1"}, {"script", "\"app.js\""}}, handler);
    // The baseline endpoint sets only port 8080 and one handler, so every other endpoint value
    // seen by the tests comes from defaults or from the server level.
    std::string e = object_text({{"port", "8080"}, {"handlers", "[" + h + "]"}}, endpoint);
    std::string s = object_text({{"name", "\"alpha\""}, {"address", "\"10.0.0.1\""}, {"port", "7001"}}, entry);
    return object_text({{"serverName", "\"alpha\""},
                        {"mainServer", "\"alpha\""},
                        {"innerControlPort", "21999"},
                        {"endpoints", "[" + e + "]"},
                        {"servers", "[" + s + "]"}},
                       server);
}

// Turns one key/value pair into the override list for the chosen level and leaves the other three
// levels at the baseline. A nullopt value removes the key from that level, which is how the
// "missing" rule cases are built.
std::string config_at(level_t level, const std::string& key, const std::optional<std::string>& value) {
    keys_t one{{key, value}};
    switch (level) {
        case level_t::server: return config_text(one);
        case level_t::endpoint: return config_text({}, one);
        case level_t::handler: return config_text({}, {}, one);
        case level_t::entry: return config_text({}, {}, {}, one);
    }
    // Reached only for a level value outside the four enumerators; the empty text then fails to
    // parse.
    return {};
}

// Turns 8 random bytes into 16 lowercase hex digits, high nibble first, for use in object names.
std::string hex_id() {
    unsigned char bytes[8];
    zyl::random_bytes(bytes, sizeof bytes);
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char b : bytes) {
        // b >> 4 selects the high nibble, so the byte 0xa7 gives 'a' here and '7' on the next line
        // from b & 15.
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

// Free-port objects of this test process only, so that a configuration that
// would draw a port never touches the machine-wide sequence.
const zyl::free_port_names_t& private_names() {
    // The lambda runs on the first call only, so every load in this process shares one mutex name
    // and one memory name.
    static const zyl::free_port_names_t names = [] {
        std::string id = hex_id();
        return zyl::free_port_names_t{"zyl-conf-test-mutex-" + id, "zyl-conf-test-memory-" + id};
    }();
    return names;
}

// Parses the text and loads it with a default free_ports_t and the process-private names. Any
// parse or rule exception passes to the caller.
server_config_t load(const std::string& text) {
    server_config_t config;
    // A default-constructed free_ports_t holds the range 20020 to 20700, as
    // FreePorts.StartsWithItsOwnRange checks.
    config.load(parse_json_text(text), free_ports_t{}, private_names());
    return config;
}

// Catches any std::exception from parsing or loading and returns its text. The "<no error>" marker
// on success makes a failed EXPECT_EQ show a readable value instead of throwing.
std::string load_error(const std::string& text) {
    try {
        load(text);
    } catch (const std::exception& e) {
        return e.what();
    }
    return "<no error>";
}

// Wraps the text in double quotes without escaping, so callers pass only text that needs none.
std::string quoted(const std::string& text) { return "\"" + text + "\""; }

// A count of zero or less gives an empty string; repeat("ab", 3) gives "ababab".
std::string repeat(const std::string& piece, int count) {
    std::string out;
    for (int i = 0; i < count; ++i) out += piece;
    return out;
}

// Gives gtest the case's name as the test-name suffix. Within one instantiation the names must be
// unique and made only of letters, digits and underscores, or gtest rejects the suite.
template <class T>
std::string case_name(const testing::TestParamInfo<T>& info) {
    return info.param.name;
}

// Failure messages show a case by its name instead of its bytes.
template <class T>
    requires requires(const T& c) { c.name; }
// Found through argument-dependent lookup because the case types share this namespace. The
// requires clause limits it to types with a name member, so any other type keeps gtest's default
// printing.
void PrintTo(const T& c, std::ostream* os) {
    *os << c.name;
}

// ---------------------------------------------------------------------------
// Typed getters

struct string_case_t {
    // Test-name suffix and printed form of the case.
    std::string name;
    std::optional<std::string> value;  // nullopt: key missing
    // When true, a missing key returns default_value instead of throwing; it does not change how
    // an empty value is treated.
    bool optional;
    // How an empty value is handled: kept, replaced by default_value, or rejected.
    empty_value_t empty;
    std::string expected;  // value, or the error text
    // Selects the exception branch, where expected holds the full message.
    bool throws;
};

class GetConfigString : public testing::TestWithParam<string_case_t> {};

// Checks one combination of optional and empty handling against a single-key tree. The default
// value is always "dflt", so a case expecting "dflt" shows that the default was taken.
TEST_P(GetConfigString, FollowsItsOptions) {
    const auto& c = GetParam();
    ptree node;
    // An empty string still creates the key, so "missing" and "empty" are separate inputs here.
    if (c.value) node.put("k", *c.value);
    const config_string_options_t options{.optional = c.optional, .empty = c.empty, .default_value = "dflt"};
    if (c.throws) {
        try {
            get_config_string(node, "k", options);
            // Reached only when no exception was thrown. An exception of another type escapes the
            // catch and fails the test as an error.
            FAIL() << "no error";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(e.what(), c.expected);
        }
    } else {
        EXPECT_EQ(get_config_string(node, "k", options), c.expected);
    }
}

// Missing keys depend only on optional, and empty values depend only on empty. EmptyRejected is
// optional yet still throws "empty", and MissingRequired throws "not set" even with use_default.
INSTANTIATE_TEST_SUITE_P(
    Cases, GetConfigString,
    testing::Values(string_case_t{"MissingOptional", std::nullopt, true, empty_value_t::reject, "dflt", false},
                    string_case_t{"MissingRequired", std::nullopt, false, empty_value_t::use_default,
                                  "The 'k' config parameter is not set", true},
                    string_case_t{"EmptyToDefault", "", false, empty_value_t::use_default, "dflt", false},
                    string_case_t{"EmptyAllowed", "", false, empty_value_t::keep, "", false},
                    string_case_t{"EmptyRejected", "", true, empty_value_t::reject,
                                  "The 'k' config parameter is empty", true},
                    string_case_t{"EmptyRejectedWhenRequired", "", false, empty_value_t::reject,
                                  "The 'k' config parameter is empty", true},
                    string_case_t{"Value", "abc", false, empty_value_t::reject, "abc", false}),
    case_name<string_case_t>);

// One raw JSON value and the integer it must give.
struct int_text_case_t {
    std::string name;
    std::string json;  // raw JSON value of the key
    // nullopt means get_config_int must throw the integer-type message; any value means it must
    // return exactly that integer.
    std::optional<int> expected;  // nullopt: the integer-type error
};

class GetConfigIntText : public testing::TestWithParam<int_text_case_t> {};

// Accepts JSON numbers and numeric strings, with surrounding blanks and an optional plus or minus,
// over the whole int range. It rejects values outside that range, fractions, exponents, hex,
// trailing or inner text, lone or doubled signs, empty or blank text, booleans, null, objects and
// arrays, all with the same message.
TEST_P(GetConfigIntText, ReadsOnlyWholeDecimalIntegers) {
    const auto& c = GetParam();
    // Wraps the case's raw JSON as the value of "k" so the getter reads it as it would from a real
    // file.
    ptree root = parse_json_text("{\"k\": " + c.json + "}");
    if (c.expected) {
        EXPECT_EQ(get_config_int(root, "k"), *c.expected);
    } else {
        try {
            get_config_int(root, "k");
            FAIL() << "no error";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "The 'k' parameter must be of the integer type");
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, GetConfigIntText,
    testing::Values(int_text_case_t{"Number", "8080", 8080}, int_text_case_t{"String", "\"8080\"", 8080},
                    int_text_case_t{"Blanks", "\" \\t8080 \\n\"", 8080}, int_text_case_t{"Plus", "\"+8080\"", 8080},
                    int_text_case_t{"Negative", "-17", -17}, int_text_case_t{"Max", "2147483647", 2147483647},
                    int_text_case_t{"Min", "-2147483648", -2147483647 - 1},
                    int_text_case_t{"AboveMax", "2147483648", std::nullopt},
                    int_text_case_t{"BelowMin", "-2147483649", std::nullopt},
                    int_text_case_t{"Huge", "99999999999999999999999", std::nullopt},
                    int_text_case_t{"Fraction", "8080.5", std::nullopt},
                    int_text_case_t{"Exponent", "1e3", std::nullopt},
                    int_text_case_t{"TrailingText", "\"8080x\"", std::nullopt},
                    int_text_case_t{"Hex", "\"0x10\"", std::nullopt},
                    int_text_case_t{"SignOnly", "\"-\"", std::nullopt},
                    int_text_case_t{"TwoSigns", "\"+-5\"", std::nullopt},
                    int_text_case_t{"InnerBlank", "\"80 80\"", std::nullopt},
                    int_text_case_t{"Empty", "\"\"", std::nullopt}, int_text_case_t{"Blank", "\" \"", std::nullopt},
                    int_text_case_t{"True", "true", std::nullopt}, int_text_case_t{"Null", "null", std::nullopt},
                    int_text_case_t{"Object", "{\"a\": 1}", std::nullopt},
                    int_text_case_t{"Array", "[1]", std::nullopt}),
    case_name<int_text_case_t>);

// Checks that both limits are inclusive, that -1 disables a limit, and how a missing key uses its
// default. The range messages name the bound itself even though the bound is accepted, for example
// "less than 255" when 256 is read against a maximum of 255.
TEST(GetConfigInt, BoundsAreInclusiveAndMinusOneMeansNone) {
    ptree root = parse_json_text(R"({"low": 1, "high": 256, "neg": -5000})");
    EXPECT_EQ(get_config_int(root, "low", {.minimum = 1, .maximum = 256}), 1);
    EXPECT_EQ(get_config_int(root, "high", {.minimum = 1, .maximum = 256}), 256);
    // Minimum and maximum both set to -1 turn off range checking, so -5000 is returned unchecked.
    EXPECT_EQ(get_config_int(root, "neg", {.minimum = -1, .maximum = -1}), -5000);
    // The default 77 lies outside 1..2 yet is returned, so defaults are not range-checked.
    EXPECT_EQ(get_config_int(root, "missing", {.optional = true, .minimum = 1, .maximum = 2, .default_value = 77}), 77);
    try {
        // Without optional, a missing key throws "not set" even though a default value is given.
        get_config_int(root, "missing", {.minimum = 1, .maximum = 2, .default_value = 77});
        FAIL() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "The 'missing' config parameter is not set");
    }
    try {
        get_config_int(root, "high", {.minimum = 1, .maximum = 255});
        FAIL() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "The 'high' configuration parameter must be less than 255");
    }
    try {
        get_config_int(root, "low", {.minimum = 2, .maximum = 255});
        FAIL() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "The 'low' configuration parameter must be greater than 2");
    }
}

// Keys are literal member names, not dotted paths. "a.b" finds the member with that exact name,
// and where only the nested a/b exists, "a.b" counts as missing and the default is used.
TEST(GetConfig, KeysAreNotPaths) {
    ptree root = parse_json_text(R"({"a": {"b": "inner"}, "a.b": "dotted"})");
    EXPECT_EQ(get_config_string(root, "a.b"), "dotted");
    ptree only_nested = parse_json_text(R"({"a": {"b": "7"}})");
    EXPECT_EQ(get_config_string(only_nested, "a.b", {.optional = true, .default_value = "none"}), "none");
    EXPECT_EQ(get_config_int(only_nested, "a.b", {.optional = true, .default_value = 3}), 3);
}

// ---------------------------------------------------------------------------
// Rule texts of the configuration reader

struct rule_case_t {
    // Test-name suffix; suites use the same names at different levels and are told apart by their
    // instantiation prefix.
    std::string name;
    level_t level;
    std::string key;
    // The value written at that level, or nullopt to remove the key from the baseline.
    std::optional<std::string> value;  // raw JSON; nullopt drops the key
    // The complete what() text expected from loading.
    std::string error;
};

class ConfigRules : public testing::TestWithParam<rule_case_t> {};

// Changes one key at one level of the valid baseline and compares the whole error text, so a
// change in message wording fails here.
TEST_P(ConfigRules, ReportExactText) {
    const auto& c = GetParam();
    EXPECT_EQ(load_error(config_at(c.level, c.key, c.value)), c.error);
}

// The endpoint port and the server-entry port report a non-integer value with the same text.
const std::string not_integer_port = "The 'port' parameter must be of the integer type";

// Names are limited by byte count, not character count. 33 one-byte characters fail, and 17
// repeats of the two-byte sequence give 34 bytes and fail although only 17 characters are present.
// An empty endpoints array is rejected with the same text as a scalar.
INSTANTIATE_TEST_SUITE_P(
    Server, ConfigRules,
    testing::Values(
        rule_case_t{"EndpointsMissing", level_t::server, "endpoints", std::nullopt,
                    "The 'endpoints' config parameter is not set"},
        rule_case_t{"EndpointsEmpty", level_t::server, "endpoints", "[]",
                    "The 'endpoints' config parameter must contain an array of objects"},
        rule_case_t{"EndpointsScalar", level_t::server, "endpoints", "5",
                    "The 'endpoints' config parameter must contain an array of objects"},
        rule_case_t{"ServersMissing", level_t::server, "servers", std::nullopt,
                    "The 'servers' config parameter is not set"},
        rule_case_t{"ServerNameMissing", level_t::server, "serverName", std::nullopt,
                    "The 'serverName' config parameter is not set"},
        rule_case_t{"ServerNameEmpty", level_t::server, "serverName", "\"\"",
                    "The 'serverName' config parameter is empty"},
        rule_case_t{"ServerName33Bytes", level_t::server, "serverName", quoted(repeat("a", 33)),
                    "The 'serverName' parameter is longer than 32 characters"},
        // 17 characters, 34 bytes
        rule_case_t{"ServerNameUtf8Over32Bytes", level_t::server, "serverName", quoted(repeat("\xc3\xa9", 17)),
                    "The 'serverName' parameter is longer than 32 characters"},
        rule_case_t{"MainServerMissing", level_t::server, "mainServer", std::nullopt,
                    "The 'mainServer' config parameter is not set"},
        rule_case_t{"MainServerEmpty", level_t::server, "mainServer", "\"\"",
                    "The 'mainServer' config parameter is empty"},
        rule_case_t{"MainServer33Bytes", level_t::server, "mainServer", quoted(repeat("m", 33)),
                    "The 'mainServer' parameter is longer than 32 characters"},
        rule_case_t{"IntegerTypeTrue", level_t::server, "keepAliveTimeout", "true",
                    "The 'keepAliveTimeout' parameter must be of the integer type"},
        rule_case_t{"IntegerTypeNull", level_t::server, "logLifeTime", "null",
                    "The 'logLifeTime' parameter must be of the integer type"},
        rule_case_t{"IntegerTypeObject", level_t::server, "listenQueue", "{}",
                    "The 'listenQueue' parameter must be of the integer type"}),
    case_name<rule_case_t>);

// A server entry's name has its own length message, which names the 'servers' option; its empty
// and missing texts match the other levels.
INSTANTIATE_TEST_SUITE_P(
    ServerEntry, ConfigRules,
    testing::Values(rule_case_t{"NameMissing", level_t::entry, "name", std::nullopt,
                                "The 'name' config parameter is not set"},
                    rule_case_t{"NameEmpty", level_t::entry, "name", "\"\"", "The 'name' config parameter is empty"},
                    rule_case_t{"Name33Bytes", level_t::entry, "name", quoted(repeat("s", 33)),
                                "The 'name' parameter in the 'servers' option is longer than 32 characters"},
                    rule_case_t{"PortMissing", level_t::entry, "port", std::nullopt,
                                "The 'port' config parameter is not set"},
                    rule_case_t{"PortText", level_t::entry, "port", "\"7001x\"", not_integer_port}),
    case_name<rule_case_t>);

// Unlike the other array messages, the handlers text has no leading "The". An empty array is
// rejected just like a scalar.
INSTANTIATE_TEST_SUITE_P(
    Endpoint, ConfigRules,
    testing::Values(
        rule_case_t{"PortMissing", level_t::endpoint, "port", std::nullopt, "The 'port' config parameter is not set"},
        rule_case_t{"PortFraction", level_t::endpoint, "port", "8080.5", not_integer_port},
        rule_case_t{"PortTrailingLetter", level_t::endpoint, "port", "\"8080x\"", not_integer_port},
        rule_case_t{"PortArray", level_t::endpoint, "port", "[8080]", not_integer_port},
        rule_case_t{"HandlersMissing", level_t::endpoint, "handlers", std::nullopt,
                    "The 'handlers' config parameter is not set"},
        rule_case_t{"HandlersEmpty", level_t::endpoint, "handlers", "[]",
                    "'handlers' config parameter must contain an array of objects"},
        rule_case_t{"HandlersScalar", level_t::endpoint, "handlers", "\"h1\"",
                    "'handlers' config parameter must contain an array of objects"}),
    case_name<rule_case_t>);

// Handler names are limited to 16 bytes. 9 repeats of the two-byte sequence give 18 bytes and
// fail, while NamesOfExactly32And16BytesAreAccepted checks the exact limit.
INSTANTIATE_TEST_SUITE_P(
    Handler, ConfigRules,
    testing::Values(
        rule_case_t{"NameMissing", level_t::handler, "name", std::nullopt, "The 'name' config parameter is not set"},
        rule_case_t{"NameEmpty", level_t::handler, "name", "\"\"", "The 'name' config parameter is empty"},
        rule_case_t{"Name17Bytes", level_t::handler, "name", quoted(repeat("n", 17)),
                    "The 'name' parameter is longer than 16 characters"},
        // 9 characters, 18 bytes
        rule_case_t{"NameUtf8Over16Bytes", level_t::handler, "name", quoted(repeat("\xc3\xa9", 9)),
                    "The 'name' parameter is longer than 16 characters"},
        rule_case_t{"ProcessesMissing", level_t::handler, "processes", std::nullopt,
                    "The 'processes' config parameter is not set"},
        rule_case_t{"ScriptMissing", level_t::handler, "script", std::nullopt,
                    "The 'script' config parameter is not set"},
        rule_case_t{"ScriptEmpty", level_t::handler, "script", "\"\"", "The 'script' config parameter is empty"},
        rule_case_t{"ProcessesText", level_t::handler, "processes", "\"two\"",
                    "The 'processes' parameter must be of the integer type"}),
    case_name<rule_case_t>);

// ---------------------------------------------------------------------------
// Bounds of every integer key, at every level

struct bound_case_t {
    // Test-name suffix.
    std::string name;
    // Level whose object receives the key.
    level_t level;
    std::string key;
    // Inclusive lower bound; minimum - 1 must be rejected with a message naming this value.
    int minimum;
    // Inclusive upper bound, or nullopt when any int up to 2147483647 is accepted.
    std::optional<int> maximum;
    // For innerControlPort the minimum 0 draws a port, so the stored value would not equal 0 and
    // the case checks 1 instead.
    int lowest_accepted;  // the minimum, unless the minimum has a meaning of its own
    // Reads the loaded value of the key from the record, so the test can prove the value lands in
    // the right member.
    std::function<int(const server_config_t&)> member;
};

// at(0) throws std::out_of_range when the list is empty, so a load without an endpoint or handler
// fails the test loudly.
const endpoint_config_t& ep(const server_config_t& c) { return c.endpoints.at(0); }
const handler_config_t& hd(const server_config_t& c) { return c.endpoints.at(0).handlers.at(0); }

class ConfigBounds : public testing::TestWithParam<bound_case_t> {};

// Makes up to four loads per key. Example for the endpoint port (1..65535): 1 is stored, 0 gives
// "greater than 1", 65535 is stored, and 65536 gives "less than 65535". For LogLifeTime (minimum
// 0, no maximum), -1 gives "greater than 0" and 2147483647 is stored.
TEST_P(ConfigBounds, AreInclusiveAndStoredInTheirMember) {
    const auto& c = GetParam();
    EXPECT_EQ(c.member(load(config_at(c.level, c.key, std::to_string(c.lowest_accepted)))), c.lowest_accepted);
    // With a minimum of 0 this writes -1. That is rejected as a value even though -1 means "no
    // limit" when passed as a getter option.
    EXPECT_EQ(load_error(config_at(c.level, c.key, std::to_string(c.minimum - 1))),
              "The '" + c.key + "' configuration parameter must be greater than " + std::to_string(c.minimum));
    if (c.maximum) {
        EXPECT_EQ(c.member(load(config_at(c.level, c.key, std::to_string(*c.maximum)))), *c.maximum);
        EXPECT_EQ(load_error(config_at(c.level, c.key, std::to_string(*c.maximum + 1))),
                  "The '" + c.key + "' configuration parameter must be less than " + std::to_string(*c.maximum));
    } else {
        // Without a maximum, the largest int must load and be kept unchanged.
        EXPECT_EQ(c.member(load(config_at(c.level, c.key, "2147483647"))), 2147483647);
    }
}

// The member name cannot be passed as a value, so these macros build the lambda that reads it;
// MEMBER goes through ep or hd and SERVER_MEMBER reads the top-level record. Both are undefined
// after the instantiations.
#define MEMBER(getter, field) [](const server_config_t& c) { return getter(c).field; }
#define SERVER_MEMBER(field) [](const server_config_t& c) { return c.field; }

// The server-entry port shares this suite, but its lambda reads servers[0] directly because
// neither macro reaches the server list.
INSTANTIATE_TEST_SUITE_P(
    Server, ConfigBounds,
    testing::Values(
        bound_case_t{"LogLifeTime", level_t::server, "logLifeTime", 0, {}, 0, SERVER_MEMBER(logLifeTime)},
        // 0 draws a free port; see ControlPortDraw.
        bound_case_t{"InnerControlPort", level_t::server, "innerControlPort", 0, 65535, 1,
                     SERVER_MEMBER(innerControlPort)},
        bound_case_t{"ListenQueue", level_t::server, "listenQueue", 1, {}, 1, SERVER_MEMBER(listenQueue)},
        bound_case_t{"ClientSocketTimeout", level_t::server, "clientSocketTimeout", 0, {}, 0,
                     SERVER_MEMBER(clientSocketTimeout)},
        bound_case_t{"MaxRequestTimeout", level_t::server, "maxRequestTimeout", 0, {}, 0,
                     SERVER_MEMBER(maxRequestTimeout)},
        bound_case_t{"ServerSocketTimeout", level_t::server, "serverSocketTimeout", 0, {}, 0,
                     SERVER_MEMBER(serverSocketTimeout)},
        bound_case_t{"MaxResponseTimeout", level_t::server, "maxResponseTimeout", 0, {}, 0,
                     SERVER_MEMBER(maxResponseTimeout)},
        bound_case_t{"StartTimeout", level_t::server, "startTimeout", 0, {}, 0, SERVER_MEMBER(startTimeout)},
        bound_case_t{"StopTimeout", level_t::server, "stopTimeout", 0, {}, 0, SERVER_MEMBER(stopTimeout)},
        bound_case_t{"TransmissionBufferSize", level_t::server, "transmissionBufferSize", 0, {}, 0,
                     SERVER_MEMBER(transmissionBufferSize)},
        bound_case_t{"KeepAliveTimeout", level_t::server, "keepAliveTimeout", 0, {}, 0,
                     SERVER_MEMBER(keepAliveTimeout)},
        bound_case_t{"EntryPort", level_t::entry, "port", 1, 65535, 1,
                     [](const server_config_t& c) { return c.servers.at(0).port; }}),
    case_name<bound_case_t>);

// The endpoint repeats the server's limits and adds its own port, bounded 1..65535.
INSTANTIATE_TEST_SUITE_P(
    Endpoint, ConfigBounds,
    testing::Values(
        bound_case_t{"ListenQueue", level_t::endpoint, "listenQueue", 1, {}, 1, MEMBER(ep, listenQueue)},
        bound_case_t{"ClientSocketTimeout", level_t::endpoint, "clientSocketTimeout", 0, {}, 0,
                     MEMBER(ep, clientSocketTimeout)},
        bound_case_t{"MaxRequestTimeout", level_t::endpoint, "maxRequestTimeout", 0, {}, 0,
                     MEMBER(ep, maxRequestTimeout)},
        bound_case_t{"ServerSocketTimeout", level_t::endpoint, "serverSocketTimeout", 0, {}, 0,
                     MEMBER(ep, serverSocketTimeout)},
        bound_case_t{"MaxResponseTimeout", level_t::endpoint, "maxResponseTimeout", 0, {}, 0,
                     MEMBER(ep, maxResponseTimeout)},
        bound_case_t{"StartTimeout", level_t::endpoint, "startTimeout", 0, {}, 0, MEMBER(ep, startTimeout)},
        bound_case_t{"StopTimeout", level_t::endpoint, "stopTimeout", 0, {}, 0, MEMBER(ep, stopTimeout)},
        bound_case_t{"TransmissionBufferSize", level_t::endpoint, "transmissionBufferSize", 0, {}, 0,
                     MEMBER(ep, transmissionBufferSize)},
        bound_case_t{"KeepAliveTimeout", level_t::endpoint, "keepAliveTimeout", 0, {}, 0,
                     MEMBER(ep, keepAliveTimeout)},
        bound_case_t{"Port", level_t::endpoint, "port", 1, 65535, 1, MEMBER(ep, port)}),
    case_name<bound_case_t>);

// The handler has no transmissionBufferSize bound. Its process counts are capped at 256, with at
// least 1 normal process and 0 or more for long requests.
INSTANTIATE_TEST_SUITE_P(
    Handler, ConfigBounds,
    testing::Values(
        bound_case_t{"ListenQueue", level_t::handler, "listenQueue", 1, {}, 1, MEMBER(hd, listenQueue)},
        bound_case_t{"ClientSocketTimeout", level_t::handler, "clientSocketTimeout", 0, {}, 0,
                     MEMBER(hd, clientSocketTimeout)},
        bound_case_t{"MaxRequestTimeout", level_t::handler, "maxRequestTimeout", 0, {}, 0,
                     MEMBER(hd, maxRequestTimeout)},
        bound_case_t{"ServerSocketTimeout", level_t::handler, "serverSocketTimeout", 0, {}, 0,
                     MEMBER(hd, serverSocketTimeout)},
        bound_case_t{"MaxResponseTimeout", level_t::handler, "maxResponseTimeout", 0, {}, 0,
                     MEMBER(hd, maxResponseTimeout)},
        bound_case_t{"StartTimeout", level_t::handler, "startTimeout", 0, {}, 0, MEMBER(hd, startTimeout)},
        bound_case_t{"StopTimeout", level_t::handler, "stopTimeout", 0, {}, 0, MEMBER(hd, stopTimeout)},
        bound_case_t{"KeepAliveTimeout", level_t::handler, "keepAliveTimeout", 0, {}, 0,
                     MEMBER(hd, keepAliveTimeout)},
        bound_case_t{"Processes", level_t::handler, "processes", 1, 256, 1, MEMBER(hd, processes)},
        bound_case_t{"ProcessesLongRequests", level_t::handler, "processesLongRequests", 0, 256, 0,
                     MEMBER(hd, processesLongRequests)},
        bound_case_t{"MaxMemoryLongRequest", level_t::handler, "maxMemoryLongRequest", 0, {}, 0,
                     MEMBER(hd, maxMemoryLongRequest)},
        bound_case_t{"MaxMemory", level_t::handler, "maxMemory", 0, {}, 0, MEMBER(hd, maxMemory)}),
    case_name<bound_case_t>);

#undef MEMBER
#undef SERVER_MEMBER

// ---------------------------------------------------------------------------
// Loaded records

TEST(ServerConfigLoad, DefaultsOfAMinimalConfiguration) {
    // The minimal configuration gives only names, ports, one handler and one server entry. Every
    // value below that is not in config_text therefore comes from the reader's defaults or from
    // inheritance.
    auto c = load(config_text());
    EXPECT_EQ(c.serverName, "alpha");
    EXPECT_EQ(c.mainServer, "alpha");
    EXPECT_EQ(c.logFile, "");
    EXPECT_EQ(c.logLevel, log_level_t::info);
    EXPECT_EQ(c.logLifeTime, 30);
    EXPECT_EQ(c.innerControlPort, 21999);
    EXPECT_EQ(c.user, "");
    EXPECT_EQ(c.password, "");
    EXPECT_EQ(c.listenQueue, 128);
    EXPECT_EQ(c.clientSocketTimeout, 5);
    EXPECT_EQ(c.maxRequestTimeout, 300);
    EXPECT_EQ(c.serverSocketTimeout, 5);
    EXPECT_EQ(c.maxResponseTimeout, 3600);
    EXPECT_EQ(c.startTimeout, 30);
    EXPECT_EQ(c.stopTimeout, 30);
    EXPECT_EQ(c.transmissionBufferSize, 1000000);
    EXPECT_EQ(c.keepAliveTimeout, 5);

    ASSERT_EQ(c.endpoints.size(), 1u);
    const auto& e = c.endpoints[0];
    // Not set on the endpoint; copied from the server's innerControlPort.
    EXPECT_EQ(e.innerControlPort, 21999);
    // Absent bind addresses become the text "none" rather than empty.
    EXPECT_EQ(e.bind4, "none");
    EXPECT_EQ(e.bind6, "none");
    EXPECT_EQ(e.port, 8080);
    EXPECT_EQ(e.listenQueue, 128);
    EXPECT_EQ(e.transmissionBufferSize, 1000000);
    EXPECT_EQ(e.keepAliveTimeout, 5);

    ASSERT_EQ(e.handlers.size(), 1u);
    const auto& h = e.handlers[0];
    EXPECT_EQ(h.name, "h1");
    EXPECT_EQ(h.host, "");
    EXPECT_EQ(h.path, "");
    EXPECT_EQ(h.script, "app.js");
    EXPECT_EQ(h.processes, 1);
    EXPECT_EQ(h.processesLongRequests, 0);
    EXPECT_EQ(h.maxMemory, 150);
    EXPECT_EQ(h.maxMemoryLongRequest, 150);
    // One process and no long-request processes give two zero entries. The DataPorts cases show
    // the length is twice the sum of both process counts.
    EXPECT_EQ(h.dataPorts, (std::vector<int>{0, 0}));
    // Two empty option lists for the single process, padded the same way as in the NodeOptions
    // cases.
    EXPECT_EQ(h.nodeOptions, (std::vector<std::vector<std::string>>(2)));
    EXPECT_TRUE(h.scriptArgs.empty());

    ASSERT_EQ(c.servers.size(), 1u);
    EXPECT_EQ(c.servers[0].name, "alpha");
    EXPECT_EQ(c.servers[0].address, "10.0.0.1");
    EXPECT_EQ(c.servers[0].port, 7001);
}

// Server values pass to endpoints that omit them, and endpoint values pass to their handlers. A
// value set lower replaces the inherited one only for that object. The servers list is empty here,
// which the reader accepts.
TEST(ServerConfigLoad, LimitsTimeoutsAndUserFlowDownThreeLevels) {
    const std::string text = R"({
        "serverName": "a", "mainServer": "a", "servers": [], "innerControlPort": 23456,
        "user": "svc", "password": "pw-server", "listenQueue": 64,
        "clientSocketTimeout": 11, "maxRequestTimeout": 12, "serverSocketTimeout": 13,
        "maxResponseTimeout": 14, "startTimeout": 15, "stopTimeout": 16,
        "transmissionBufferSize": 17, "keepAliveTimeout": 18,
        "endpoints": [
            {"port": 81, "user": "", "password": "", "handlers": [{"name": "plain", "processes": 1, "script": "s"}]},
            {"port": 82, "user": "web", "password": "pw-endpoint", "listenQueue": 32,
             "clientSocketTimeout": 21, "maxRequestTimeout": 22, "serverSocketTimeout": 23,
             "maxResponseTimeout": 24, "startTimeout": 25, "stopTimeout": 26,
             "transmissionBufferSize": 27, "keepAliveTimeout": 28,
             "handlers": [
                {"name": "inherits", "processes": 1, "script": "s", "user": ""},
                {"name": "own", "processes": 1, "script": "s", "user": "job", "password": "pw-handler",
                 "listenQueue": 8, "clientSocketTimeout": 31, "maxRequestTimeout": 32,
                 "serverSocketTimeout": 33, "maxResponseTimeout": 34, "startTimeout": 35,
                 "stopTimeout": 36, "keepAliveTimeout": 38}
             ]}
        ]
    })";
    // The first endpoint gives an empty user and password and sets no limits; the second sets all
    // of its own.
    auto c = load(text);
    ASSERT_EQ(c.endpoints.size(), 2u);

    // An empty user inherits instead of clearing.
    const auto& e1 = c.endpoints[0];
    // The control port read at the server reaches every endpoint.
    EXPECT_EQ(e1.innerControlPort, 23456);
    // The user and password are inherited together: the endpoint's empty user takes the server's
    // "svc" and its empty password takes "pw-server".
    EXPECT_EQ(e1.user, "svc");
    EXPECT_EQ(e1.password, "pw-server");
    EXPECT_EQ(e1.listenQueue, 64);
    EXPECT_EQ(e1.clientSocketTimeout, 11);
    EXPECT_EQ(e1.maxRequestTimeout, 12);
    EXPECT_EQ(e1.serverSocketTimeout, 13);
    EXPECT_EQ(e1.maxResponseTimeout, 14);
    EXPECT_EQ(e1.startTimeout, 15);
    EXPECT_EQ(e1.stopTimeout, 16);
    EXPECT_EQ(e1.transmissionBufferSize, 17);
    EXPECT_EQ(e1.keepAliveTimeout, 18);
    const auto& plain = e1.handlers.at(0);
    EXPECT_EQ(plain.innerControlPort, 23456);
    EXPECT_EQ(plain.user, "svc");
    EXPECT_EQ(plain.password, "pw-server");
    EXPECT_EQ(plain.listenQueue, 64);
    EXPECT_EQ(plain.stopTimeout, 16);
    EXPECT_EQ(plain.keepAliveTimeout, 18);

    const auto& e2 = c.endpoints[1];
    EXPECT_EQ(e2.user, "web");
    EXPECT_EQ(e2.password, "pw-endpoint");
    EXPECT_EQ(e2.transmissionBufferSize, 27);
    // This handler's empty user inherits "web", and its missing password comes from the same
    // endpoint, not from the server.
    const auto& inherits = e2.handlers.at(0);
    EXPECT_EQ(inherits.innerControlPort, 23456);
    EXPECT_EQ(inherits.user, "web");
    EXPECT_EQ(inherits.password, "pw-endpoint");
    EXPECT_EQ(inherits.listenQueue, 32);
    EXPECT_EQ(inherits.clientSocketTimeout, 21);
    EXPECT_EQ(inherits.maxRequestTimeout, 22);
    EXPECT_EQ(inherits.serverSocketTimeout, 23);
    EXPECT_EQ(inherits.maxResponseTimeout, 24);
    EXPECT_EQ(inherits.startTimeout, 25);
    EXPECT_EQ(inherits.stopTimeout, 26);
    EXPECT_EQ(inherits.keepAliveTimeout, 28);
    // Handler values override the endpoint's, which shows the three-level order: handler, then
    // endpoint, then server.
    const auto& own = e2.handlers.at(1);
    EXPECT_EQ(own.user, "job");
    EXPECT_EQ(own.password, "pw-handler");
    EXPECT_EQ(own.listenQueue, 8);
    EXPECT_EQ(own.clientSocketTimeout, 31);
    EXPECT_EQ(own.maxRequestTimeout, 32);
    EXPECT_EQ(own.serverSocketTimeout, 33);
    EXPECT_EQ(own.maxResponseTimeout, 34);
    EXPECT_EQ(own.startTimeout, 35);
    EXPECT_EQ(own.stopTimeout, 36);
    EXPECT_EQ(own.keepAliveTimeout, 38);
}

// innerControlPort is read only at server level. Values at endpoint or handler level are ignored,
// and both keep the server's 21999.
TEST(ServerConfigLoad, InnerControlPortIsNotReadBelowTheServer) {
    auto c = load(config_text({}, {{"innerControlPort", "1"}}, {{"innerControlPort", "2"}}));
    EXPECT_EQ(ep(c).innerControlPort, 21999);
    EXPECT_EQ(hd(c).innerControlPort, 21999);
}

struct bind_case_t {
    std::string name;
    // Raw JSON for each bind key; nullopt leaves that key out.
    std::optional<std::string> bind4, bind6;  // raw JSON; nullopt: missing
    std::string expected4, expected6;
};

class EndpointBind : public testing::TestWithParam<bind_case_t> {};

// An absent bind address becomes "none" for both families. An empty bind4 stays empty, while an
// empty bind6 also becomes "none". A given address or the literal "none" is kept as written.
TEST_P(EndpointBind, KeepsAnEmptyBind4ButNotAnEmptyBind6) {
    const auto& c = GetParam();
    auto config = load(config_text({}, {{"bind4", c.bind4}, {"bind6", c.bind6}}));
    EXPECT_EQ(ep(config).bind4, c.expected4);
    EXPECT_EQ(ep(config).bind6, c.expected6);
}

INSTANTIATE_TEST_SUITE_P(Cases, EndpointBind,
                         testing::Values(bind_case_t{"Missing", std::nullopt, std::nullopt, "none", "none"},
                                         bind_case_t{"Empty", "\"\"", "\"\"", "", "none"},
                                         bind_case_t{"Given", "\"127.0.0.1\"", "\"::1\"", "127.0.0.1", "::1"},
                                         bind_case_t{"NoneText", "\"none\"", "\"none\"", "none", "none"}),
                         case_name<bind_case_t>);

// Raw logLevel value, or nullopt to leave it out, and the level it must map to.
struct log_level_case_t {
    std::string name;
    std::optional<std::string> json;
    log_level_t expected;
};

class LogLevelMapping : public testing::TestWithParam<log_level_case_t> {};

// Only the exact lowercase texts "err", "wrn" and "trc" change the level. Everything else,
// including "log", uppercase, unknown words, numbers, empty and missing, stays info.
TEST_P(LogLevelMapping, MapsOnlyThreeExactTexts) {
    EXPECT_EQ(load(config_text({{"logLevel", GetParam().json}})).logLevel, GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, LogLevelMapping,
                         testing::Values(log_level_case_t{"Missing", std::nullopt, log_level_t::info},
                                         log_level_case_t{"Empty", "\"\"", log_level_t::info},
                                         log_level_case_t{"Log", "\"log\"", log_level_t::info},
                                         log_level_case_t{"Err", "\"err\"", log_level_t::error},
                                         log_level_case_t{"Wrn", "\"wrn\"", log_level_t::warning},
                                         log_level_case_t{"Trc", "\"trc\"", log_level_t::trace},
                                         log_level_case_t{"UpperErr", "\"ERR\"", log_level_t::info},
                                         log_level_case_t{"Debug", "\"dbg\"", log_level_t::info},
                                         log_level_case_t{"Number", "1", log_level_t::info}),
                         case_name<log_level_case_t>);

TEST(ServerConfigLoad, LogFileAndServerListAreKeptInOrder) {
    // The first entry gives its port as text and the third has no address. serverName points at
    // the second entry, so it need not be the first in the list.
    auto c = load(config_text({{"logFile", "\"/var/log/zyl/server-\""},
                               {"servers", R"([{"name": "main", "address": "10.0.0.1", "port": "7001"},
                                                {"name": "second", "address": "", "port": 7002},
                                                {"name": "third", "port": 7003}])"},
                               {"serverName", "\"second\""},
                               {"mainServer", "\"main\""}}));
    // The log file text is stored as given, with no path handling.
    EXPECT_EQ(c.logFile, "/var/log/zyl/server-");
    EXPECT_EQ(c.serverName, "second");
    EXPECT_EQ(c.mainServer, "main");
    ASSERT_EQ(c.servers.size(), 3u);
    EXPECT_EQ(c.servers[0].name, "main");
    EXPECT_EQ(c.servers[0].port, 7001);
    EXPECT_EQ(c.servers[1].name, "second");
    // An empty address and a missing address both load as an empty string.
    EXPECT_EQ(c.servers[1].address, "");
    EXPECT_EQ(c.servers[2].name, "third");
    EXPECT_EQ(c.servers[2].address, "");
    EXPECT_EQ(c.servers[2].port, 7003);
}

// Unlike endpoints and handlers, an empty servers array is accepted and gives an empty list.
TEST(ServerConfigLoad, EmptyServerListIsAccepted) {
    EXPECT_TRUE(load(config_text({{"servers", "[]"}})).servers.empty());
}

// Each name sits exactly at its byte limit. serverName is 16 repeats of a two-byte sequence, 32
// bytes, and the handler name is 16 bytes, so the limit is inclusive and counted in bytes.
TEST(ServerConfigLoad, NamesOfExactly32And16BytesAreAccepted) {
    const std::string name32 = repeat("\xc3\xa9", 16);  // 16 characters, 32 bytes
    auto c = load(config_text({{"serverName", quoted(name32)}, {"mainServer", quoted(repeat("m", 32))}}, {},
                              {{"name", quoted(repeat("h", 16))}}, {{"name", quoted(repeat("s", 32))}}));
    EXPECT_EQ(c.serverName, name32);
    EXPECT_EQ(c.mainServer, repeat("m", 32));
    EXPECT_EQ(hd(c).name, repeat("h", 16));
    EXPECT_EQ(c.servers.at(0).name, repeat("s", 32));
}

// A list given as a JSON object uses its members in order as the elements, and the member keys
// "first" and "second" are ignored.
TEST(ServerConfigLoad, ListsMayBeObjectsWhoseMembersAreTheElements) {
    auto c = load(config_text({}, {{"handlers", R"({"first": {"name": "one", "processes": 1, "script": "a"},
                                                   "second": {"name": "two", "processes": 1, "script": "b"}})"}}));
    ASSERT_EQ(ep(c).handlers.size(), 2u);
    EXPECT_EQ(ep(c).handlers[0].name, "one");
    EXPECT_EQ(ep(c).handlers[1].name, "two");
}

// Unknown keys at every level are ignored without error, including a server-level freePorts list
// and an empty array in the handler.
TEST(ServerConfigLoad, HandlerHostPathAndUnknownKeys) {
    auto c = load(config_text({{"freePorts", "[[1, 2]]"}, {"somethingElse", "true"}}, {{"extra", "1"}},
                              {{"host", "\"example.com\""}, {"path", "\"/api\""}, {"whatever", "[]"}}));
    EXPECT_EQ(hd(c).host, "example.com");
    EXPECT_EQ(hd(c).path, "/api");
}

// ---------------------------------------------------------------------------
// Handler names

TEST(HandlerNames, DuplicateAcrossEndpointsIsRejected) {
    // Both endpoints are valid on their own, and only the repeated handler name "same" fails.
    const std::string text = config_text(
        {{"endpoints", R"([{"port": 81, "handlers": [{"name": "same", "processes": 1, "script": "a"}]},
                           {"port": 82, "handlers": [{"name": "same", "processes": 1, "script": "b"}]}])"}});
    EXPECT_EQ(load_error(text), "The handler name has a duplicate in the config file");
}

// Names must also be unique inside one endpoint's handler list.
TEST(HandlerNames, DuplicateWithinOneEndpointIsRejected) {
    const std::string text = config_text(
        {}, {{"handlers", R"([{"name": "x", "processes": 1, "script": "a"}, {"name": "x", "processes": 1, "script": "b"}])"}});
    EXPECT_EQ(load_error(text), "The handler name has a duplicate in the config file");
}

// The third endpoint's port 0 is reported, not the duplicate found earlier. So all endpoints are
// read and checked before handler names are compared.
TEST(HandlerNames, CheckedOnlyAfterEveryEndpointWasLoaded) {
    // The later endpoint breaks a rule; that is reported, not the duplicate.
    const std::string text = config_text(
        {{"endpoints", R"([{"port": 81, "handlers": [{"name": "same", "processes": 1, "script": "a"}]},
                           {"port": 82, "handlers": [{"name": "same", "processes": 1, "script": "b"}]},
                           {"port": 0, "handlers": [{"name": "other", "processes": 1, "script": "c"}]}])"}});
    EXPECT_EQ(load_error(text), "The 'port' configuration parameter must be greater than 1");
}

// With servers missing as well, the duplicate is still reported. So the name check runs after the
// endpoints and before the server list is read.
TEST(HandlerNames, DuplicateIsReportedBeforeTheServerList) {
    const std::string text = config_text(
        {{"servers", std::nullopt},
         {"endpoints", R"([{"port": 81, "handlers": [{"name": "same", "processes": 1, "script": "a"}]},
                           {"port": 82, "handlers": [{"name": "same", "processes": 1, "script": "b"}]}])"}});
    EXPECT_EQ(load_error(text), "The handler name has a duplicate in the config file");
}

// Each load breaks several rules, and the text shows which one is checked first; dropping the
// earliest broken rule in the next line reveals the following one.
TEST(ServerConfigLoad, FirstBrokenRuleInReadingOrderWins) {
    // endpoints before servers before serverName before mainServer
    EXPECT_EQ(load_error(config_text({{"endpoints", "[]"}, {"servers", std::nullopt}, {"serverName", "\"\""}})),
              "The 'endpoints' config parameter must contain an array of objects");
    EXPECT_EQ(load_error(config_text({{"servers", std::nullopt}, {"serverName", "\"\""}})),
              "The 'servers' config parameter is not set");
    EXPECT_EQ(load_error(config_text({{"serverName", "\"\""}, {"mainServer", "\"\""}})),
              "The 'serverName' config parameter is empty");
    // Within a handler, the name comes before processes and script.
    EXPECT_EQ(load_error(config_text({}, {}, {{"name", std::nullopt}, {"processes", "0"}, {"script", "\"\""}})),
              "The 'name' config parameter is not set");
    // Processes 0 is reported before the empty script, so processes is read before script.
    EXPECT_EQ(load_error(config_text({}, {}, {{"processes", "0"}, {"script", "\"\""}})),
              "The 'processes' configuration parameter must be greater than 1");
}

// ---------------------------------------------------------------------------
// dataPorts, nodeOptions, scriptArgs

const std::string data_ports_error = "The dataPorts config parameter must be an array of integers";
// Thrown for an in-range number outside 0..65535. A value that is not a whole number gets the
// shorter message above.
const std::string data_ports_range_error =
    "The 'dataPorts' config parameter must be an array of integers from 0 to 65535";
// Thrown when filling would go above 65535.
const std::string data_ports_overflow = "The 'dataPorts' config parameter needs ports above 65535";

// Raw dataPorts value plus the two process counts that set how long the list must be.
struct data_ports_case_t {
    std::string name;
    std::optional<std::string> json;
    int processes, long_requests;
    std::vector<int> expected;
    // Empty means the load must succeed with expected; otherwise the full error text.
    std::string error;
};

class DataPorts : public testing::TestWithParam<data_ports_case_t> {};

// The list must reach twice processes plus processesLongRequests. Missing ports continue from the
// last entry plus one, or as zeros when the last entry is 0. Example: [8000] with 2 processes
// needs 4 and gives 8000, 8001, 8002, 8003.
TEST_P(DataPorts, FillOrRejectTheList) {
    const auto& c = GetParam();
    const std::string text = config_text(
        {}, {},
        {{"dataPorts", c.json},
         {"processes", std::to_string(c.processes)},
         {"processesLongRequests", std::to_string(c.long_requests)}});
    // An empty error string selects the success branch.
    if (c.error.empty())
        EXPECT_EQ(hd(load(text)).dataPorts, c.expected);
    else
        EXPECT_EQ(load_error(text), c.error);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DataPorts,
    testing::Values(
        data_ports_case_t{"Missing", std::nullopt, 2, 0, {0, 0, 0, 0}, ""},
        data_ports_case_t{"EmptyArray", "[]", 1, 1, {0, 0, 0, 0}, ""},
        data_ports_case_t{"ScalarIsAnEmptyList", "8000", 1, 0, {0, 0}, ""},
        data_ports_case_t{"ZerosOfAnyCount", "[0, 0, 0, 0, 0, \"0\"]", 1, 0, {0, 0}, ""},
        data_ports_case_t{"OnePortFilled", "[8000]", 2, 0, {8000, 8001, 8002, 8003}, ""},
        data_ports_case_t{"LongRequestsCount", "[8000, 9000]", 1, 1, {8000, 9000, 9001, 9002}, ""},
        data_ports_case_t{"ZerosInsideKept", "[0, 8000]", 2, 0, {0, 8000, 8001, 8002}, ""},
        data_ports_case_t{"DrawnPortsFollowADrawnOne", "[8000, 0]", 2, 0, {8000, 0, 0, 0}, ""},
        data_ports_case_t{"NumbersAsText", "[\"8000\", \" 8005 \"]", 1, 0, {8000, 8005}, ""},
        data_ports_case_t{"LongerListUsedWhole", "[1, 2, 3, 4, 5]", 1, 0, {1, 2, 3, 4, 5}, ""},
        data_ports_case_t{"FillUpTo65535", "[65534]", 1, 0, {65534, 65535}, ""},
        data_ports_case_t{"MaxPortNeedsNoFill", "[7, 65535]", 1, 0, {7, 65535}, ""},
        data_ports_case_t{"FillPast65535", "[65535]", 1, 0, {}, data_ports_overflow},
        data_ports_case_t{"FillPast65535Later", "[65533]", 2, 0, {}, data_ports_overflow},
        data_ports_case_t{"NonNumberAfterPort", "[8000, \"x\"]", 1, 0, {}, data_ports_error},
        data_ports_case_t{"OnlyNonNumbers", "[\"x\", \"y\"]", 1, 0, {}, data_ports_error},
        data_ports_case_t{"NonNumberAmongZeros", "[0, \"x\"]", 1, 0, {}, data_ports_error},
        data_ports_case_t{"TrailingText", "[\"8000x\"]", 1, 0, {}, data_ports_error},
        data_ports_case_t{"Fraction", "[8000.5]", 1, 0, {}, data_ports_error},
        data_ports_case_t{"AbovePortRange", "[70000]", 1, 0, {}, data_ports_range_error},
        data_ports_case_t{"Negative", "[-1]", 1, 0, {}, data_ports_range_error},
        data_ports_case_t{"Boolean", "[true]", 1, 0, {}, data_ports_error},
        data_ports_case_t{"NestedArray", "[[8000]]", 1, 0, {}, data_ports_error}),
    case_name<data_ports_case_t>);

// Input list, target length and the list after filling.
struct fill_case_t {
    std::string name;
    std::vector<int> ports;
    int count;
    std::vector<int> expected;
};

class FillDataPorts : public testing::TestWithParam<fill_case_t> {};

// fill_data_ports works in place. It appends the last entry plus one until the size reaches count
// and never shortens a longer list. After a trailing 0 it appends zeros.
TEST_P(FillDataPorts, AppendsFollowingPorts) {
    auto ports = GetParam().ports;
    fill_data_ports(ports, GetParam().count);
    EXPECT_EQ(ports, GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, FillDataPorts,
                         testing::Values(fill_case_t{"Extends", {5000}, 3, {5000, 5001, 5002}},
                                         fill_case_t{"FromLastEntry", {9000, 5000}, 4, {9000, 5000, 5001, 5002}},
                                         fill_case_t{"LongEnough", {1, 2}, 2, {1, 2}},
                                         fill_case_t{"LongerStays", {1, 2, 3}, 2, {1, 2, 3}},
                                         fill_case_t{"ToTheLastPort", {65533}, 3, {65533, 65534, 65535}},
                                         fill_case_t{"AfterADrawnPort", {7000, 0}, 4, {7000, 0, 0, 0}}),
                         case_name<fill_case_t>);

// 65534 with count 3 appends 65535, then would need 65536 and throws the overflow text instead.
TEST(FillDataPortsLimit, NeverPassesPort65535) {
    std::vector<int> ports{65534};
    try {
        fill_data_ports(ports, 3);
        FAIL() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(e.what(), data_ports_overflow);
    }
}

// Raw nodeOptions value, process count, and the expected list of option lists.
struct node_options_case_t {
    std::string name;
    std::optional<std::string> json;
    int processes;
    std::vector<std::vector<std::string>> expected;
};

class NodeOptions : public testing::TestWithParam<node_options_case_t> {};

// Each array element becomes one slot holding its elements' texts. The result is padded with empty
// lists to twice the process count, and longer input is kept whole.
TEST_P(NodeOptions, OneListPerSlotPaddedWithEmptyLists) {
    const auto& c = GetParam();
    auto config = load(config_text({}, {}, {{"nodeOptions", c.json}, {"processes", std::to_string(c.processes)}}));
    EXPECT_EQ(hd(config).nodeOptions, c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, NodeOptions,
    testing::Values(
        node_options_case_t{"Missing", std::nullopt, 1, {{}, {}}},
        node_options_case_t{"OneOptionFirstSlot", R"([["--max-http-header-size=16384"]])", 1,
                            {{"--max-http-header-size=16384"}, {}}},
        node_options_case_t{"SeveralSlots", R"([["--a", "--b"], [], ["--c"]])", 2,
                            {{"--a", "--b"}, {}, {"--c"}, {}}},
        node_options_case_t{"ExtraEntriesStay", R"([["a"], ["b"], ["c"]])", 1, {{"a"}, {"b"}, {"c"}}},
        node_options_case_t{"ElementWithoutChildren", R"(["--inspect", 5])", 1, {{}, {}}},
        node_options_case_t{"ScalarTexts", R"([[1, true, null]])", 1, {{"1", "true", "null"}, {}}}),
    case_name<node_options_case_t>);

// Every element gives one argument. Scalars keep their text, the spaced string stays one argument,
// and the array and object elements give empty strings.
TEST(ScriptArgs, EveryElementContributesItsText) {
    auto c = load(config_text({}, {}, {{"scriptArgs", R"(["--mode", "fast lane", 3, true, null, [1], {"k": 1}])"}}));
    EXPECT_EQ(hd(c).scriptArgs, (std::vector<std::string>{"--mode", "fast lane", "3", "true", "null", "", ""}));
}

// A scalar instead of an array has no elements, so the argument list stays empty.
TEST(ScriptArgs, ScalarValueGivesNoArguments) {
    EXPECT_TRUE(hd(load(config_text({}, {}, {{"scriptArgs", "\"--mode\""}}))).scriptArgs.empty());
}

// ---------------------------------------------------------------------------
// Control port drawn from the free-port ranges

// Removes this test's machine-wide objects when it ends.
struct private_free_port_objects_t {
    // Fresh names for each instance, so this test neither shares the draw sequence with other
    // tests nor with other runs.
    zyl::free_port_names_t names;
    private_free_port_objects_t() {
        std::string id = hex_id();
        names = {"zyl-conf-draw-mutex-" + id, "zyl-conf-draw-memory-" + id};
    }
    // Removes the shared memory and the mutex by name when the test ends, whether or not the loads
    // created them. Boost's remove reports a missing object by returning false rather than
    // throwing.
    ~private_free_port_objects_t() {
        boost::interprocess::shared_memory_object::remove(names.memory_name.c_str());
        boost::interprocess::named_mutex::remove(names.mutex_name.c_str());
    }
};

// Limits drawing to 30 ports from 47310 to 47339. Three loads with innerControlPort 0 share one
// set of names, so each draw continues the same sequence.
TEST(ControlPortDraw, ZeroDrawsFromTheRangesBeforeLaterRulesAreChecked) {
    private_free_port_objects_t objects;
    free_ports_t ports;
    ports.ranges = {{47310, 47339}};

    server_config_t first;
    first.load(parse_json_text(config_text({{"innerControlPort", "0"}})), ports, objects.names);
    EXPECT_GE(first.innerControlPort, 47310);
    EXPECT_LE(first.innerControlPort, 47339);
    // The drawn port is copied down like a configured one, to the endpoint and the handler.
    EXPECT_EQ(ep(first).innerControlPort, first.innerControlPort);
    EXPECT_EQ(hd(first).innerControlPort, first.innerControlPort);

    // A configuration that fails after the draw still used up a port.
    server_config_t broken;
    try {
        // servers is read after the port draw, so this load takes a port before it fails.
        broken.load(parse_json_text(config_text({{"innerControlPort", "0"}, {"servers", std::nullopt}})), ports,
                    objects.names);
        FAIL() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "The 'servers' config parameter is not set");
    }

    server_config_t third;
    third.load(parse_json_text(config_text({{"innerControlPort", "0"}})), ports, objects.names);
    // At least first + 2, because the failed load consumed first + 1 or later.
    EXPECT_GE(third.innerControlPort, first.innerControlPort + 2);
    EXPECT_LE(third.innerControlPort, 47339);
}

// ---------------------------------------------------------------------------
// Global settings files

struct free_ports_case_t {
    // Test-name suffix.
    std::string name;
    // The whole settings document.
    std::string json;  // the whole file
    // Ranges expected after loading; before means the load must leave them unchanged.
    std::vector<port_range_t> expected;
};

// Preset ranges that show whether a load replaced the list.
const std::vector<port_range_t> before{{30000, 30100}};

class FreePortsLoad : public testing::TestWithParam<free_ports_case_t> {};

// load replaces the ranges only when at least one entry is valid, and then keeps only the valid
// entries in order. A valid entry has a first and a last port, both within 1..65535, with first no
// greater than last.
TEST_P(FreePortsLoad, ReplacesOnlyWithValidEntries) {
    free_ports_t ports;
    ports.ranges = before;
    ports.load(parse_json_text(GetParam().json));
    EXPECT_EQ(ports.ranges, GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FreePortsLoad,
    testing::Values(
        free_ports_case_t{"NoKey", R"({"other": [[1, 2]]})", before},
        free_ports_case_t{"EmptyList", R"({"freePorts": []})", before},
        free_ports_case_t{"Scalar", R"({"freePorts": 21000})", before},
        free_ports_case_t{"MixedEntries", R"({"freePorts": [[21000, 21100], [0, 5], ["x", 3], [7]]})",
                          {{21000, 21100}}},
        free_ports_case_t{"SeveralInOrder", R"({"freePorts": [[25000, 25010], [21000, 21100]]})",
                          {{25000, 25010}, {21000, 21100}}},
        free_ports_case_t{"TextNumbersAndExtraElements", R"({"freePorts": [["21000", "21100", 99]]})",
                          {{21000, 21100}}},
        free_ports_case_t{"LeadingNumberOfText", R"({"freePorts": [["21000abc", " 21100"]]})", {{21000, 21100}}},
        free_ports_case_t{"ObjectWithTwoMembers", R"({"freePorts": [{"from": 21000, "to": 21100}]})",
                          {{21000, 21100}}},
        free_ports_case_t{"SinglePortRange", R"({"freePorts": [[65535, 65535]]})", {{65535, 65535}}},
        free_ports_case_t{"FirstAboveLast", R"({"freePorts": [[21100, 21000]]})", before},
        free_ports_case_t{"BeyondPortRange", R"({"freePorts": [[70000, 70010], [1, 65536], [-1, 5]]})", before},
        free_ports_case_t{"WouldWrapIn16Bits", R"({"freePorts": [[65537, 65600]]})", before},
        free_ports_case_t{"OnlyInvalid", R"({"freePorts": [[0, 0], ["a", "b"], [], 5]})", before}),
    case_name<free_ports_case_t>);

// The built-in range before any settings file is read.
TEST(FreePorts, StartsWithItsOwnRange) {
    EXPECT_EQ(free_ports_t{}.ranges, (std::vector<port_range_t>{{20020, 20700}}));
}

class GlobalSettings : public testing::Test {
protected:
    // Writes in binary mode so the bytes reach the file unchanged by newline translation.
    void write(const std::string& name, const std::string& content) {
        std::ofstream out(dir / name, std::ios::binary);
        out << content;
    }
    // Loads settings from the temporary directory into the fixture's ports and returns the
    // message, or "<no error>". Repeated calls in one test reuse the same ports object.
    std::string error() {
        try {
            load_global_settings(dir.path(), ports);
        } catch (const std::exception& e) {
            return e.what();
        }
        return "<no error>";
    }
    std::string path_of(const std::string& name) { return (dir / name).string(); }

    zyl::test::temp_dir_t dir;
    free_ports_t ports;
};

// Without settings.json the load fails with that file's full path and the read-failure text.
TEST_F(GlobalSettings, MissingSettingsFileFailsWithItsPath) {
    EXPECT_EQ(error(), "Incorrect global config file (" + path_of("settings.json") + "): Failed read file");
}

// A directory where the file should be fails with the same read text, not a format error.
TEST_F(GlobalSettings, DirectoryInPlaceOfSettingsFileCannotBeRead) {
    std::filesystem::create_directory(dir / "settings.json");
    EXPECT_EQ(error(), "Incorrect global config file (" + path_of("settings.json") + "): Failed read file");
}

// Truncated JSON, an empty file and non-JSON text all give the format text. An empty file counts
// as badly formatted, not unreadable.
TEST_F(GlobalSettings, MalformedSettingsFileFailsWithItsPath) {
    for (const char* content : {"{\"freePorts\": [[21000, 21100]", "", "not json"}) {
        write("settings.json", content);
        EXPECT_EQ(error(), "Incorrect global config file (" + path_of("settings.json") + "): Failed format file")
            << content;
    }
}

// The settings file accepts line and block comments and single-quoted keys. With no custom file
// present, the load still succeeds.
TEST_F(GlobalSettings, SettingsFileAloneSetsTheRanges) {
    write("settings.json", R"({
        // automatic ports
        'freePorts': [ [21000, 21100], /* spare */ [22000, 22010] ]
    })");
    EXPECT_EQ(error(), "<no error>");
    EXPECT_EQ(ports.ranges, (std::vector<port_range_t>{{21000, 21100}, {22000, 22010}}));
}

// Neither file has a valid entry, so the built-in range stays.
TEST_F(GlobalSettings, SettingsFileWithoutEntriesKeepsTheInitialRange) {
    write("settings.json", "{}");
    write("settings.custom.json", R"({"freePorts": []})");
    EXPECT_EQ(error(), "<no error>");
    EXPECT_EQ(ports.ranges, (std::vector<port_range_t>{{20020, 20700}}));
}

// A custom file with one valid entry replaces the whole list from settings.json. The invalid [0,
// 1] is dropped rather than kept.
TEST_F(GlobalSettings, CustomFileWithAValidEntryReplacesTheList) {
    write("settings.json", R"({"freePorts": [[21000, 21100], [22000, 22010]]})");
    write("settings.custom.json", R"({"freePorts": [[0, 1], [23000, 23050]]})");
    EXPECT_EQ(error(), "<no error>");
    EXPECT_EQ(ports.ranges, (std::vector<port_range_t>{{23000, 23050}}));
}

// Each custom file here has no valid entry, so the list from settings.json stays. Every pass
// rereads settings.json, so earlier passes do not affect later ones.
TEST_F(GlobalSettings, CustomFileWithoutAValidEntryKeepsTheList) {
    write("settings.json", R"({"freePorts": [[21000, 21100]]})");
    for (const char* content : {R"({"freePorts": []})", R"({"other": 1})", R"({"freePorts": [[5, 0], [9]]})"}) {
        write("settings.custom.json", content);
        EXPECT_EQ(error(), "<no error>") << content;
        EXPECT_EQ(ports.ranges, (std::vector<port_range_t>{{21000, 21100}})) << content;
    }
}

// A broken custom file is reported with its own path, not the path of settings.json.
TEST_F(GlobalSettings, MalformedCustomFileFailsWithItsPath) {
    write("settings.json", R"({"freePorts": [[21000, 21100]]})");
    write("settings.custom.json", R"({"freePorts": )");
    EXPECT_EQ(error(), "Incorrect global config file (" + path_of("settings.custom.json") + "): Failed format file");
}

// ---------------------------------------------------------------------------
// Server configuration file

class ServerConfigFile : public testing::Test {
protected:
    // Always writes server.json in the temporary directory, replacing any earlier content, and
    // returns its path.
    std::filesystem::path write(const std::string& content) {
        auto file = dir / "server.json";
        std::ofstream out(file, std::ios::binary);
        out << content;
        return file;
    }
    // Loads the file with default free-port ranges and returns the message, or "<no error>" on
    // success.
    std::string error(const std::filesystem::path& file) {
        try {
            load_server_config(file, free_ports_t{});
        } catch (const std::exception& e) {
            return e.what();
        }
        return "<no error>";
    }

    zyl::test::temp_dir_t dir;
};

// Unlike the global settings, a missing server file gives a fixed text without the path.
TEST_F(ServerConfigFile, MissingFileDoesNotNameThePath) {
    EXPECT_EQ(error(dir / "absent.json"), "Failed to read config file.");
}

// Rule errors keep their text behind the "Incorrect config file. " prefix.
TEST_F(ServerConfigFile, BrokenRuleIsPrefixed) {
    EXPECT_EQ(error(write(config_text({{"servers", std::nullopt}}))),
              "Incorrect config file. The 'servers' config parameter is not set");
}

// A parse error gives the prefix followed by the parser's own text, which must not be empty. The
// broken value sits on the second line, so "(2)" must appear after the prefix.
TEST_F(ServerConfigFile, ParserMessageIsCarried) {
    std::string message = error(write("{\"serverName\": \"a\",\n \"x\": }"));
    const std::string prefix = "Incorrect config file. ";
    ASSERT_EQ(message.compare(0, prefix.size(), prefix), 0) << message;
    EXPECT_GT(message.size(), prefix.size()) << message;
    // The parser's own text names the line.
    EXPECT_NE(message.find("(2)", prefix.size()), std::string::npos) << message;
}

TEST_F(ServerConfigFile, CommentsAndSingleQuotesAreAccepted) {
    const std::string text =
        "// cluster of one\r\n"
        "{\r\n"
        "  'serverName': 'alpha', // this server\r\n"
        "  \"mainServer\": \"alpha\",\r\n"
        "  /* control port\r\n     fixed for tests */\r\n"
        "  'innerControlPort': 21998,\r\n"
        "  'logFile': 'http://not-a-comment/', 'servers': [],\r\n"
        "  'endpoints': [{ 'port': '8080', 'bind4': '', 'handlers': [\r\n"
        "    { 'name': 'api', 'processes': 2, 'script': 'main.js', 'path': '/a//b' }\r\n"
        "  ]}]\r\n"
        "}\r\n";
    auto c = load_server_config(write(text), free_ports_t{});
    EXPECT_EQ(c.serverName, "alpha");
    EXPECT_EQ(c.innerControlPort, 21998);
    EXPECT_EQ(c.logFile, "http://not-a-comment/");
    ASSERT_EQ(c.endpoints.size(), 1u);
    EXPECT_EQ(c.endpoints[0].port, 8080);
    EXPECT_EQ(c.endpoints[0].bind4, "");
    const auto& h = c.endpoints[0].handlers.at(0);
    EXPECT_EQ(h.name, "api");
    EXPECT_EQ(h.script, "main.js");
    EXPECT_EQ(h.path, "/a//b");
    // Two processes and no long-request processes need four data ports, all zero here.
    EXPECT_EQ(h.dataPorts.size(), 4u);
}

// The length argument keeps the zero byte and the 17 characters after it, since a plain literal
// would end at the zero. Anything after that byte is ignored, so the invalid tail does not break
// the load.
TEST_F(ServerConfigFile, ZeroByteEndsTheText) {
    std::string content = config_text() + std::string("\0{ not json at all", 18);
    auto c = load_server_config(write(content), free_ports_t{});
    EXPECT_EQ(c.serverName, "alpha");
}

TEST(PrepareJsonText, StopsAtTheFirstZeroByte) {
    // Single quotes become double quotes, the comment is removed while the blank before it stays,
    // and nothing after the zero byte is kept. A text that starts with a zero byte becomes empty.
    EXPECT_EQ(prepare_json_text(std::string("{'a': 1} // x\0{'b'", 18)), "{\"a\": 1} ");
    EXPECT_EQ(prepare_json_text(std::string("\0abc", 4)), "");
}

}  // namespace
