/*
 * Writes timestamped, tagged log lines to a console stream and, when a file prefix is set, appends
 * them to one file per local day. One mutex guards the settings and every write, so lines from
 * different threads do not interleave. A thread started in the constructor deletes day files older
 * than lifetime, first after one minute and then every hour, and it sleeps on the condition
 * variable until the destructor sets stopping. The six global channels share one logger that is
 * never deleted.
 */
#include "support/logger.h"

#include "support/text.h"

#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <regex>

namespace {

const char* level_tag(log_level_t level) {
    switch (level) {
        case log_level_t::test: return "[TST]";
        case log_level_t::error: return "[ERR]";
        case log_level_t::warning: return "[WRN]";
        case log_level_t::info: return "[LOG]";
        case log_level_t::debug: return "[DBG]";
        case log_level_t::trace: return "[TRC]";
    }
    // A value outside the six levels has no tag.
    return "";
}

std::tm local_time(logger_t::clock::time_point now) {
    std::time_t t = logger_t::clock::to_time_t(now);
    std::tm tm{};
    localtime_r(&t, &tm);
    return tm;
}

std::string format_time(const std::tm& tm, const char* format) {
    char buffer[80] = {};
    std::strftime(buffer, sizeof buffer, format, &tm);
    return buffer;
}

}  // namespace

// Created with new and never deleted, so its destructor, which joins the cleanup thread, does not
// run at exit.
logger_t& g_logger = *new logger_t();

const log_channel_t g_tst(&g_logger, log_level_t::test);
const log_channel_t g_err(&g_logger, log_level_t::error);
const log_channel_t g_wrn(&g_logger, log_level_t::warning);
const log_channel_t g_log(&g_logger, log_level_t::info);
const log_channel_t g_dbg(&g_logger, log_level_t::debug);
const log_channel_t g_trc(&g_logger, log_level_t::trace);

logger_t::logger_t() : console(&std::cout) {
    // The thread is started last, in the body, after every member has been initialised.
    thread = std::thread([this] { cleanup_thread(); });
}

logger_t::~logger_t() {
    {
        // stopping is set under the mutex so that the waiting thread cannot miss it between
        // checking its predicate and going to sleep; notify_all then cuts short an hour-long wait.
        std::lock_guard lock(mutex);
        stopping = true;
    }
    condition.notify_all();
    if (thread.joinable()) thread.join();
}

std::string logger_t::escape_control(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    static const char hex[] = "0123456789abcdef";
    for (unsigned char c : text) {
        // Tab and all bytes from 0x20 up, UTF-8 included, pass unchanged; other control bytes are
        // escaped so one entry stays on one line: "a\nb\x01" becomes "a\\nb\\x01".
        if (c >= 0x20 || c == '\t') {
            out += static_cast<char>(c);
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else {
            out += "\\x";
            out += hex[c >> 4];
            out += hex[c & 0x0f];
        }
    }
    return out;
}

std::string logger_t::format_line(log_level_t level, const std::string& text, clock::time_point now) {
    std::tm tm = local_time(now);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
    // Before the epoch the remainder is negative, so it is brought back into 0..999; 1234567 ms
    // gives "567".
    if (ms < 0) ms += 1000;
    char millis[8];
    std::snprintf(millis, sizeof millis, "%03d", static_cast<int>(ms));
    std::string line = format_time(tm, "%F %T");
    line += '.';
    line += millis;
    line += ' ';
    line += level_tag(level);
    line += " [SERVER]:  ";
    line += escape_control(text);
    return line;
}

std::string logger_t::day_file_name(const std::string& prefix, clock::time_point now) {
    // The prefix, then the local date as YYYY-MM-DD, then ".log": the same suffix that
    // remove_old_files matches.
    return prefix + format_time(local_time(now), "%F") + ".log";
}

void logger_t::write(log_level_t level, const std::string& text) {
    // The console line and the file line are written under one lock. The file is reopened for each
    // line, so a new day's file is used without any switch-over.
    std::lock_guard lock(mutex);
    auto now = clock::now();
    std::string line = format_line(level, text, now);
    *console << line << std::endl;
    if (!file.empty()) {
        try {
            std::ofstream out(zyl::utf8_to_path(day_file_name(file, now)), std::ios::out | std::ios::app);
            if (out) out << line << std::endl;
        } catch (...) {
            // The console still has the line.
        }
    }
}

void logger_t::set_level(log_level_t value) {
    std::lock_guard lock(mutex);
    level.store(value, std::memory_order_relaxed);
}

void logger_t::set_file(const std::string& prefix) {
    std::lock_guard lock(mutex);
    file = prefix;
}

void logger_t::set_lifetime(int days) {
    std::lock_guard lock(mutex);
    lifetime = days;
}

std::string logger_t::get_file() const {
    std::lock_guard lock(mutex);
    return file;
}

int logger_t::get_lifetime() const {
    std::lock_guard lock(mutex);
    return lifetime;
}

void logger_t::set_console(std::ostream* stream) {
    std::lock_guard lock(mutex);
    // Null restores std::cout, so console is never null.
    console = stream ? stream : &std::cout;
}

void logger_t::cleanup(clock::time_point now) {
    std::unique_lock lock(mutex);
    remove_old_files(lock, now);
}

void logger_t::remove_old_files(std::unique_lock<std::mutex>& lock, clock::time_point now) {
    namespace fs = std::filesystem;
    // A lifetime of 0 turns removal off.
    if (lifetime == 0) return;

    fs::path prefix_path = zyl::utf8_to_path(file);
    fs::path directory;
    std::string name_prefix;
    // A prefix that ends with a separator names a directory, and every file in it is a candidate.
    // Otherwise "logs/app-" gives the directory "logs" and the name prefix "app-".
    if (file.empty() || file.back() == '/' || file.back() == '\\') {
        directory = prefix_path;
    } else {
        name_prefix = zyl::path_to_utf8(prefix_path.filename());
        directory = prefix_path.parent_path();
    }

    static const std::regex date_pattern("([0-9][0-9][0-9][0-9])-([0-9][0-9])-([0-9][0-9]).log");
    // An empty directory (a prefix without a directory part) makes the
    // iterator throw, which ends the pass: only named directories are cleaned.
    for (const auto& entry : fs::directory_iterator(directory)) {
        std::string name = zyl::path_to_utf8(entry.path().filename());
        if (!name_prefix.empty() && name.compare(0, name_prefix.size(), name_prefix) != 0) continue;
        // Files must start with the prefix and have something after it before the date pattern is
        // tried.
        if (name.size() <= name_prefix.size()) continue;
        std::string suffix = name.substr(name_prefix.size());
        std::smatch match;
        if (!std::regex_match(suffix, match, date_pattern)) continue;

        std::tm tm{};
        tm.tm_year = std::stoi(match[1]) - 1900;
        tm.tm_mon = std::stoi(match[2]) - 1;
        tm.tm_mday = std::stoi(match[3]);
        // mktime reads the date as local midnight of that day, and age counts whole days since
        // then. With lifetime 7, a file dated seven days back is removed from midnight onward on
        // the seventh day.
        auto day_start = clock::from_time_t(std::mktime(&tm));
        auto age_days = std::chrono::duration_cast<std::chrono::hours>(now - day_start).count() / 24;
        if (age_days < lifetime) continue;

        std::string full = zyl::path_to_utf8(entry.path());
        // write locks the same non-recursive mutex, so the lock is released around it and taken
        // again before the file is removed.
        lock.unlock();
        if (get_level() >= log_level_t::info) write(log_level_t::info, "Remove log file '" + full + "'");
        lock.lock();
        std::error_code ec;
        // The error_code overload means a file that cannot be removed does not end the pass.
        fs::remove(entry.path(), ec);
    }
}

void logger_t::cleanup_thread() {
    std::unique_lock lock(mutex);
    // The first pass waits one minute, and the predicate ends the wait at once when stopping is
    // set. The lock is released only while waiting and during the log write in remove_old_files.
    condition.wait_for(lock, std::chrono::minutes(1), [this] { return stopping; });
    while (!stopping) {
        try {
            remove_old_files(lock, clock::now());
        } catch (...) {
            // A missing directory or a file-system error ends this pass only.
        }
        condition.wait_for(lock, std::chrono::hours(1), [this] { return stopping; });
    }
}
