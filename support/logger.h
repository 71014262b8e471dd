#pragma once
// The process-wide logger and its six level channels.
//
//   g_err << "Get free port error: " << e.what();
//
// A statement builds one log_line_t; each value is formatted only while the
// channel's level is enabled, and the finished line reaches the logger once,
// when the statement ends. Lines go to standard output and, when a file prefix
// is set, to the day's file "<prefix>YYYY-MM-DD.log".

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>

// The levels of the six channels. A line is written while the logger's level
// is at or above the line's own, so the order of the values matters.
enum class log_level_t : int {
    test = 0,     // "[TST]"
    error = 1,    // "[ERR]"
    warning = 2,  // "[WRN]"
    info = 3,     // "[LOG]"
    debug = 4,    // "[DBG]"
    trace = 5,    // "[TRC]"
};

class logger_t {
public:
    using clock = std::chrono::system_clock;

    logger_t();
    ~logger_t();
    logger_t(const logger_t&) = delete;
    logger_t& operator=(const logger_t&) = delete;

    // Formats one line and writes it to the console stream and the day file.
    void write(log_level_t level, const std::string& text);

    void set_level(log_level_t level);
    void set_file(const std::string& prefix);
    void set_lifetime(int days);
    log_level_t get_level() const { return level.load(std::memory_order_relaxed); }
    std::string get_file() const;
    int get_lifetime() const;

    // Where console lines go; standard output unless an embedding program
    // (or a test) redirects them.
    void set_console(std::ostream* stream);

    // One cleanup pass, as the hourly thread runs it, with "now" given.
    void cleanup(clock::time_point now = clock::now());

    // The pieces of a line, exposed so their format can be checked on its own.
    static std::string format_line(log_level_t level, const std::string& text, clock::time_point now);
    static std::string day_file_name(const std::string& prefix, clock::time_point now);
    // Control bytes below 0x20 (tab excepted) are written as \n, \r or \xHH so
    // that logged request data cannot start a forged line.
    static std::string escape_control(const std::string& text);

private:
    void remove_old_files(std::unique_lock<std::mutex>& lock, clock::time_point now);
    void cleanup_thread();

    bool stopping = false;
    std::atomic<log_level_t> level{log_level_t::info};
    int lifetime = 0;
    std::string file;
    std::ostream* console;
    mutable std::mutex mutex;
    std::condition_variable condition;
    std::thread thread;
};

// The one logger of the process. It is never destroyed, so threads that are
// still running while the process exits can log safely.
extern logger_t& g_logger;

class log_line_t {
public:
    log_line_t(logger_t* logger, log_level_t level) : logger(logger), level(level) {
        if (enabled()) text.emplace();
    }
    log_line_t(log_line_t&& other) noexcept : logger(other.logger), level(other.level) {
        if (other.text) text.emplace(other.text->str());
        other.moved = true;
    }
    log_line_t(const log_line_t&) = delete;
    log_line_t& operator=(const log_line_t&) = delete;
    log_line_t& operator=(log_line_t&&) = delete;

    ~log_line_t() {
        if (!moved && text && enabled()) logger->write(level, text->str());
    }

    template <typename T>
    log_line_t& operator<<(const T& value) {
        if (text && enabled()) *text << value;
        return *this;
    }

private:
    bool enabled() const { return logger->get_level() >= level; }

    logger_t* logger;
    log_level_t level;
    std::optional<std::ostringstream> text;
    bool moved = false;
};

class log_channel_t {
public:
    log_channel_t(logger_t* logger, log_level_t level) : logger(logger), level(level) {}

    logger_t* get_logger() const { return logger; }
    log_level_t get_level() const { return level; }

    template <typename T>
    log_line_t operator<<(const T& value) const {
        log_line_t line(logger, level);
        line << value;
        return line;
    }

private:
    logger_t* logger;
    log_level_t level;
};

extern const log_channel_t g_tst;  // log_level_t::test
extern const log_channel_t g_err;  // log_level_t::error
extern const log_channel_t g_wrn;  // log_level_t::warning
extern const log_channel_t g_log;  // log_level_t::info
extern const log_channel_t g_dbg;  // log_level_t::debug
extern const log_channel_t g_trc;  // log_level_t::trace
