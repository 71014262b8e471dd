#include "server_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

namespace zyl::test {

server_process_t::server_process_t(const std::filesystem::path& binary, const std::vector<std::string>& args,
                                   const std::filesystem::path& cwd, const std::filesystem::path& dir)
    : out(dir / ("console-" + std::to_string(::getpid()) + "-" + std::to_string(std::rand()) + ".txt")) {
    std::vector<std::string> words{binary.string()};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    child = ::fork();
    if (child == 0) {
        ::dup2(fd, 1);
        ::dup2(fd, 2);
        if (::chdir(cwd.c_str()) != 0) _exit(126);
        ::execv(argv[0], argv.data());
        _exit(127);
    }
    ::close(fd);
}

server_process_t::~server_process_t() {
    if (!status && child > 0) {
        ::kill(child, SIGKILL);
        int st;
        ::waitpid(child, &st, 0);
    }
}

std::optional<int> server_process_t::wait(std::chrono::milliseconds timeout) {
    if (status) return status;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
        int st;
        if (::waitpid(child, &st, WNOHANG) == child) {
            status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
            return status;
        }
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

void server_process_t::signal(int signo) { ::kill(child, signo); }

std::string server_process_t::output() const {
    std::ifstream in(out);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

bool server_process_t::wait_output(const std::string& needle, std::chrono::milliseconds timeout) const {
    return wait_until([&] { return output().find(needle) != std::string::npos; }, timeout);
}

std::pair<int, std::string> run_to_end(const std::filesystem::path& binary, const std::vector<std::string>& args,
                                       const std::filesystem::path& cwd, std::chrono::milliseconds timeout) {
    temp_dir_t dir;
    server_process_t p(binary, args, cwd, dir.path());
    auto code = p.wait(timeout);
    return {code ? *code : -1, p.output()};
}

http_client_t::http_client_t(int port) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) peer_closed = true;
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

http_client_t::~http_client_t() {
    if (fd >= 0) ::close(fd);
}

void http_client_t::send(const std::string& bytes) {
    size_t sent = 0;
    while (sent < bytes.size()) {
        ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return;
        sent += static_cast<size_t>(n);
    }
}

bool http_client_t::fill(std::chrono::steady_clock::time_point deadline) {
    if (peer_closed) return false;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char chunk[65536];
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) {
        peer_closed = true;
        return false;
    }
    buffer.append(chunk, static_cast<size_t>(n));
    return true;
}

std::optional<http_response_t> http_client_t::read_response(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    size_t end;
    while ((end = buffer.find("\r\n\r\n")) == std::string::npos)
        if (!fill(deadline)) return std::nullopt;
    http_response_t response;
    response.header = buffer.substr(0, end + 4);
    std::sscanf(response.header.c_str(), "HTTP/%*s %d", &response.status);
    size_t length = 0;
    std::string lower = response.header;
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    auto at = lower.find("\r\ncontent-length:");
    if (at != std::string::npos) length = std::stoull(lower.substr(at + 17));
    while (buffer.size() < end + 4 + length)
        if (!fill(deadline)) return std::nullopt;
    response.body = buffer.substr(end + 4, length);
    buffer.erase(0, end + 4 + length);
    return response;
}

std::string http_client_t::read_to_close(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (fill(deadline)) {
    }
    std::string all = buffer;
    buffer.clear();
    return all;
}

std::optional<http_response_t> http_get(int port, const std::string& target, const std::string& host) {
    http_client_t client(port);
    client.send("GET " + target + " HTTP/1.1\r\nHost: " + host + "\r\n\r\n");
    return client.read_response();
}

std::vector<int> child_pids(int pid) {
    std::vector<int> pids;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        if (!std::getline(stat, line)) continue;
        auto close = line.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(line.substr(close + 2));
        char state;
        int ppid;
        rest >> state >> ppid;
        if (ppid == pid && state != 'Z') pids.push_back(std::stoi(name));
    }
    return pids;
}

bool pid_alive(int pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return false;
    auto close = line.rfind(')');
    return close != std::string::npos && line[close + 2] != 'Z';
}

}  // namespace zyl::test
