/*
 * Tests logger_t and log_channel_t. They cover the fixed line layout from format_line, escaping of
 * control bytes, day file names, filtering by level, whole lines under concurrent writers,
 * appending to the day file, removal of old day files by cleanup, and destruction time. Each test
 * owns its logger through private_logger, whose console output is captured in a string stream, so
 * no test sees another's output. Times are built with local_time_point, so the expected date texts
 * hold in any time zone.
 */
#include "support/logger.h"

#include "test_support.h"

#include <gtest/gtest.h>

#include <ctime>
#include <fstream>
#include <regex>
#include <thread>
#include <vector>

namespace {

using clock_type = logger_t::clock;
namespace fs = std::filesystem;

// Builds a time point from local calendar fields through mktime. A tm_isdst of -1 lets mktime
// decide whether daylight saving applies, so 2026-03-01 13:04:05 formats back as that same local
// text wherever the test runs.
clock_type::time_point local_time_point(int year, int month, int day, int hour, int minute, int second) {
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    tm.tm_isdst = -1;
    return clock_type::from_time_t(std::mktime(&tm));
}

// A logger of its own whose console lines land in a string.
struct private_logger {
    logger_t logger;
    std::ostringstream out;
    // The console is redirected before anything is logged.
    private_logger() { logger.set_console(&out); }
    // Members are destroyed in reverse order, so out goes before logger; detaching the console in
    // the destructor body leaves the logger no pointer to out once out is gone.
    ~private_logger() { logger.set_console(nullptr); }
    // Re-splits everything captured so far on each call, so a count covers every line written
    // until then; a trailing newline adds no empty entry.
    std::vector<std::string> lines() const {
        std::vector<std::string> result;
        std::istringstream in(out.str());
        for (std::string line; std::getline(in, line);) result.push_back(line);
        return result;
    }
};

// Each case adds its milliseconds to a whole second, and the fraction prints as three zero-padded
// digits: 7 ms gives ".007", 999 gives ".999". Two spaces follow the marker's colon.
TEST(LoggerFormat, LineHasLocalTimeMillisecondsTagMarkerAndText) {
    struct case_t {
        log_level_t level;
        int millis;
        const char* expected_tail;
    };
    const case_t cases[] = {
        {log_level_t::test, 7, ".007 [TST] [SERVER]:  hello"},
        {log_level_t::error, 45, ".045 [ERR] [SERVER]:  hello"},
        {log_level_t::warning, 999, ".999 [WRN] [SERVER]:  hello"},
        {log_level_t::info, 0, ".000 [LOG] [SERVER]:  hello"},
        {log_level_t::debug, 100, ".100 [DBG] [SERVER]:  hello"},
        {log_level_t::trace, 5, ".005 [TRC] [SERVER]:  hello"},
        // A value outside the six levels gets no tag.
        {static_cast<log_level_t>(9), 5, ".005  [SERVER]:  hello"},
    };
    auto base = local_time_point(2026, 3, 1, 13, 4, 5);
    for (const auto& c : cases) {
        // The time is passed in, so the output does not depend on the real clock.
        auto line = logger_t::format_line(c.level, "hello", base + std::chrono::milliseconds(c.millis));
        EXPECT_EQ(line, std::string("2026-03-01 13:04:05") + c.expected_tail)
            << "level " << static_cast<int>(c.level);
    }
}

TEST(LoggerFormat, ControlBytesInValuesAreEscaped) {
    // Carriage return and line feed become \r and \n, byte 0x01 becomes \x01, and the tab is left
    // as it is. A value therefore cannot start a new line that reads as a forged entry.
    EXPECT_EQ(logger_t::escape_control("GET /\r\n2026-01-01 [ERR] forged\x01\tend"),
              "GET /\\r\\n2026-01-01 [ERR] forged\\x01\tend");
    // format_line escapes the message text too, so one call never yields more than one line.
    auto line = logger_t::format_line(log_level_t::info, "a\nb", clock_type::now());
    EXPECT_EQ(line.find('\n'), std::string::npos);
}

TEST(LoggerFormat, DayFileNameIsPrefixDateAndLog) {
    auto day = local_time_point(2026, 3, 1, 23, 59, 59);
    EXPECT_EQ(logger_t::day_file_name("logs/server-", day), "logs/server-2026-03-01.log");
    EXPECT_EQ(logger_t::day_file_name("logs/", day), "logs/2026-03-01.log");
    // One second past 23:59:59 gives the next local day's file name.
    EXPECT_EQ(logger_t::day_file_name("logs/", day + std::chrono::seconds(1)), "logs/2026-03-02.log");
}

// Counts each time it is written to a stream, so the test can see whether a disabled statement
// formatted its values at all.
struct counted {
    int* formatted;
};
std::ostream& operator<<(std::ostream& out, const counted& c) {
    ++*c.formatted;
    return out << "X";
}

TEST(LoggerChannels, OneStatementIsOneLineAndDisabledLevelsCostNoFormatting) {
    private_logger p;
    log_channel_t log(&p.logger, log_level_t::info);
    p.logger.set_level(log_level_t::info);
    log << "a" << 1 << std::string("b") << 2u;
    ASSERT_EQ(p.lines().size(), 1u);
    EXPECT_NE(p.lines()[0].find("[LOG] [SERVER]:  a1b2"), std::string::npos);

    int formatted = 0;
    // The warning level disables the info channel: the statement below adds no line, and counted's
    // operator<< never runs.
    p.logger.set_level(log_level_t::warning);
    log << "x" << counted{&formatted};
    EXPECT_EQ(p.lines().size(), 1u);
    EXPECT_EQ(formatted, 0);
}

TEST(LoggerChannels, LevelDecidesWhichChannelsWrite) {
    struct case_t {
        log_level_t level;
        size_t lines;
    };
    // Channels are made for values 0 to 5. The expected counts mean a logger writes its own
    // level's channel and every lower-valued one; for example, info lets four through.
    for (auto c : {case_t{log_level_t::trace, 6}, case_t{log_level_t::info, 4}, case_t{log_level_t::error, 2},
                   case_t{log_level_t::test, 1}}) {
        private_logger p;
        p.logger.set_level(c.level);
        for (int l = 0; l <= 5; ++l) log_channel_t(&p.logger, static_cast<log_level_t>(l)) << "line " << l;
        EXPECT_EQ(p.lines().size(), c.lines) << "level " << static_cast<int>(c.level);
    }
}

TEST(LoggerChannels, ConcurrentLinesStayWhole) {
    private_logger p;
    log_channel_t log(&p.logger, log_level_t::info);
    auto work = [&](char c) {
        for (int i = 0; i < 200; ++i) log << std::string(50, c) << "|" << std::string(50, c);
    };
    std::thread a(work, 'a'), b(work, 'b');
    a.join();
    b.join();
    auto lines = p.lines();
    ASSERT_EQ(lines.size(), 400u);
    // A line passes only if it holds 50 copies of one letter, a bar, and 50 more of the same
    // letter. Interleaving inside a line fails the match, and the count of 400 shows no line was
    // merged or lost.
    std::regex whole(".*\\[SERVER\\]:  (a{50}\\|a{50}|b{50}\\|b{50})");
    for (const auto& line : lines) EXPECT_TRUE(std::regex_match(line, whole)) << line;
}

TEST(LoggerFiles, LinesAreAppendedToTheDayFile) {
    zyl::test::temp_dir_t dir;
    private_logger p;
    p.logger.set_file((dir.path() / "server-").string());
    log_channel_t log(&p.logger, log_level_t::info);
    log << "first";
    log << "second";
    // The file name is worked out the same way the logger does, from the current time.
    auto name = logger_t::day_file_name((dir.path() / "server-").string(), clock_type::now());
    std::ifstream in(name);
    ASSERT_TRUE(in) << name;
    std::string l1, l2;
    std::getline(in, l1);
    std::getline(in, l2);
    EXPECT_NE(l1.find("first"), std::string::npos);
    EXPECT_NE(l2.find("second"), std::string::npos);
}

class LoggerExpiry : public ::testing::Test {
protected:
    zyl::test::temp_dir_t dir;
    // Writes a small file with the given name in the temporary directory.
    void touch(const std::string& name) { std::ofstream(dir / name) << "x\n"; }
    bool exists(const std::string& name) { return fs::exists(dir / name); }
};

TEST_F(LoggerExpiry, RemovesDayFilesAtLeastLifetimeDaysOld) {
    // Only the prefix followed by a well-formed date and ".log" counts as a day file. The junk
    // name, the other prefix, the one-digit month and the bare prefix must survive.
    for (auto name : {"server-2026-03-01.log", "server-2026-03-05.log", "server-2026-03-06.log",
                      "server-junk.log", "other-2026-01-01.log", "server-2026-3-01.log", "server-"})
        touch(name);
    private_logger p;
    p.logger.set_file((dir.path() / "server-").string());
    p.logger.set_lifetime(3);
    // 8 March, just after midnight: 1 March is 7 days old, 5 March exactly 3.
    p.logger.cleanup(local_time_point(2026, 3, 8, 0, 0, 30));
    EXPECT_FALSE(exists("server-2026-03-01.log"));
    EXPECT_FALSE(exists("server-2026-03-05.log"));
    // 6 March is only 2 days old, below the lifetime of 3.
    EXPECT_TRUE(exists("server-2026-03-06.log"));
    EXPECT_TRUE(exists("server-junk.log"));
    EXPECT_TRUE(exists("other-2026-01-01.log"));
    EXPECT_TRUE(exists("server-2026-3-01.log"));
    EXPECT_TRUE(exists("server-"));
}

TEST_F(LoggerExpiry, DirectoryPrefixConsidersEveryDateNamedFile) {
    touch("2026-01-01.log");
    touch("app-2026-01-01.log");
    private_logger p;
    // A prefix ending in "/" leaves the file name itself empty, so the name must be exactly a date
    // plus ".log".
    p.logger.set_file(dir.path().string() + "/");
    p.logger.set_lifetime(1);
    p.logger.cleanup(local_time_point(2026, 1, 5, 12, 0, 0));
    EXPECT_FALSE(exists("2026-01-01.log"));
    EXPECT_TRUE(exists("app-2026-01-01.log"));
}

TEST_F(LoggerExpiry, LifetimeZeroKeepsEverything) {
    touch("server-2000-01-01.log");
    private_logger p;
    p.logger.set_file((dir.path() / "server-").string());
    p.logger.set_lifetime(0);
    p.logger.cleanup(local_time_point(2026, 1, 5, 12, 0, 0));
    // A lifetime of 0 turns expiry off, even for a file 26 years old.
    EXPECT_TRUE(exists("server-2000-01-01.log"));
}

TEST(LoggerLifecycle, DestroyingWithinTheFirstMinuteIsPrompt) {
    auto start = std::chrono::steady_clock::now();
    { logger_t logger; }
    // A logger destroyed right after it is built must be gone in under two seconds.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
}

}  // namespace
