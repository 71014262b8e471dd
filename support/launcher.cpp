/*
 * Checks the arguments of create_process, turns them into the command words, environment block and
 * optional credentials that the os layer takes, and starts the child. Null strings become empty,
 * every string is checked for UTF-8 before anything is built, and a given user must pass PAM and
 * then an account lookup before the spawn. A failure code from the lookup or the spawn is copied
 * into errno before the exception, and last_error_message reads errno back as text. The other
 * entry points pass the pid straight to the os layer.
 */
#include "support/launcher.h"

#include "support/except.h"
#include "support/logger.h"
#include "support/os/pam_auth.h"
#include "support/os/process.h"
#include "support/text.h"

#include <cerrno>
#include <chrono>
#include <optional>
#include <thread>

namespace {

std::string text_of(const char* s) { return s ? std::string(s) : std::string(); }

// The text that names the process in messages: the executable in double
// quotes, then the arguments, each after one blank, none quoted or escaped.
std::string command_line(const std::string& executable, const std::vector<std::string>& args) {
    std::string line;
    // "/bin/app" with {"-p", "80"} gives "\"/bin/app\" -p 80"; with no executable the line is "-p
    // 80".
    if (!executable.empty()) line = "\"" + executable + "\"";
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (i > 0 || !executable.empty()) line += ' ';
        line += args[i];
    }
    return line;
}

// The words of that command line: an argument with blanks becomes several.
std::vector<std::string> command_words(const std::string& executable, const std::vector<std::string>& args) {
    std::vector<std::string> words;
    // {"a b", "\tc"} gives the words "a", "b", "c"; an argument that is empty or all blanks gives
    // no word.
    if (!executable.empty()) words.push_back(executable);
    for (const auto& arg : args) {
        std::string word;
        for (char c : arg) {
            if (c == ' ' || c == '\t') {
                if (!word.empty()) words.push_back(std::move(word));
                // A moved-from string has an unspecified value, so it is cleared before it gathers
                // the next word.
                word.clear();
            } else {
                word += c;
            }
        }
        if (!word.empty()) words.push_back(std::move(word));
    }
    return words;
}

// Configured, inherited, configured again: a child that takes the first of
// duplicated names and one that takes the last both see the configured value.
std::vector<std::string> environment_block(const std::vector<std::pair<std::string, std::string>>& environment) {
    std::vector<std::string> block;
    // A configured A=1 with an inherited A=0 yields A=1, A=0, A=1.
    for (const auto& [key, value] : environment) block.push_back(key + "=" + value);
    for (auto& entry : zyl::os::inherited_environment()) block.push_back(std::move(entry));
    for (const auto& [key, value] : environment) block.push_back(key + "=" + value);
    return block;
}

}  // namespace

int create_process(const char* executable, std::vector<std::string> args,
                   std::vector<std::pair<std::string, std::string>> environment, const char* user,
                   const char* password) {
    const std::string program = text_of(executable);
    const std::string user_name = text_of(user);
    // A null password becomes "", so the PAM check always gets a string.
    if (!password) password = "";

    zyl::check_utf8(program);
    for (const auto& arg : args) zyl::check_utf8(arg);
    for (const auto& [key, value] : environment) {
        zyl::check_utf8(key);
        zyl::check_utf8(value);
    }
    zyl::check_utf8(user_name);
    zyl::check_utf8(password);

    const std::string cmdline = command_line(program, args);
    const std::vector<std::string> words = command_words(program, args);
    const std::vector<std::string> env = environment_block(environment);

    std::optional<zyl::os::credentials_t> credentials;
    if (!user_name.empty()) {
        std::string reason;
        // Any nonzero code refuses the user, and PAM's reason is logged.
        int code = zyl::os::pam_check_password(user_name.c_str(), password, reason);
        if (code != 0) {
            g_err << "ErrorCode: " << code << ". " << reason;
            throw zyl::except::authuser(user_name.c_str());
        }
        credentials.emplace();
        code = zyl::os::lookup_account(user_name.c_str(), *credentials);
        if (code != 0) {
            g_err << "ErrorCode: " << code << ". " << zyl::error_message(code);
            // errno is set to the lookup code before the throw.
            errno = code;
            throw zyl::except::authuser(user_name.c_str());
        }
    }

    int error = 0;
    // Without a user, credentials stays empty and spawn_child gets nullptr.
    int pid = zyl::os::spawn_child(words, env, credentials ? &*credentials : nullptr, error);
    if (pid < 0) {
        g_err << (credentials ? "CreateProcessAsUserW()" : "CreateProcess()") << " ErrorCode: " << error << ". "
              << zyl::error_message(error);
        errno = error;
        throw zyl::except::process_start(cmdline.c_str());
    }

    // The pid is returned only after a one-second wait.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    return pid;
}

void terminate_process(int pid) { zyl::os::kill_child(pid); }

bool process_running(int pid) { return zyl::os::child_running(pid); }

std::uint64_t process_memory(int pid) { return zyl::os::child_resident_bytes(pid); }

std::string last_error_message() {
    int code = errno;
    // errno 0 gives an empty text rather than a message for code 0.
    if (code == 0) return {};
    return zyl::error_message(code);
}
