/*
 * Implements the POSIX side of the network layer: conversion between address text and a fixed
 * storage block, socket creation, bind, listen, accept, connect, send, receive and poll-based
 * waits. System error codes are mapped to except:: types, so callers catch kinds of failure rather
 * than errno values. A listener is made by the constructor, then bind, then listen; accept wraps
 * each new descriptor in another socket_t carrying the peer's text address and port. send and recv
 * return 0 when nothing moved and throw once the connection has ended.
 */
#include "support/os/socket_posix.h"

#include "support/except.h"
#include "support/text.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <algorithm>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <system_error>

namespace zyl::net {

// make_sockaddr copies whole sockaddr structures of either family into storage, so it must hold
// the larger one.
static_assert(sizeof(sockaddr_in6) <= sizeof(socket_address_t::storage));
static_assert(sizeof(sockaddr_in) <= sizeof(socket_address_t::storage));

namespace {

// A null address is treated as empty text.
std::string text_of(const char* text) { return text ? std::string(text) : std::string(); }

const sockaddr* as_sockaddr(const socket_address_t& where) {
    return reinterpret_cast<const sockaddr*>(where.storage);
}

// An expired time-out, a non-blocking socket with nothing to do, or a signal:
// the caller's time-out logic sees "nothing moved" and tries again.
bool nothing_moved(int code) { return code == EAGAIN || code == EWOULDBLOCK || code == EINTR; }

bool is_non_blocking(int handle) {
    // A failing F_GETFL counts as blocking.
    int flags = ::fcntl(handle, F_GETFL);
    return flags >= 0 && (flags & O_NONBLOCK) != 0;
}

}  // namespace

void net_startup() {
    // A peer that goes away must never end the process; every send also
    // passes MSG_NOSIGNAL.
    struct sigaction action {};
    action.sa_handler = SIG_IGN;
    sigemptyset(&action.sa_mask);
    if (::sigaction(SIGPIPE, &action, nullptr) != 0) throw except::net_initialize(error_message(errno));
}

// Nothing to undo: ignoring SIGPIPE stays in place.
void net_cleanup() {}

socket_address_t make_sockaddr(const char* address, int port) {
    socket_address_t result;
    std::string text = text_of(address);
    if (text.find(':') == std::string::npos) {
        sockaddr_in in{};
        in.sin_family = AF_INET;
        // inet_pton returns 0 for malformed text and -1 for an unknown family; both become
        // incorrectipformat.
        if (::inet_pton(AF_INET, text.empty() ? "0.0.0.0" : text.c_str(), &in.sin_addr) <= 0)
            throw except::incorrectipformat(text.c_str());
        // The port is checked after the address, so bad text is reported first.
        if (port < 0 || port > 65535)
            throw except::createsocket(("Port out of range: " + std::to_string(port)).c_str());
        in.sin_port = htons(static_cast<std::uint16_t>(port));
        std::memcpy(result.storage, &in, sizeof in);
        // length is what bind and connect pass on as the socklen_t.
        result.length = sizeof in;
        result.family = AF_INET;
    } else {
        sockaddr_in6 in6{};
        in6.sin6_family = AF_INET6;
        if (::inet_pton(AF_INET6, text.c_str(), &in6.sin6_addr) <= 0) throw except::incorrectipformat(text.c_str());
        if (port < 0 || port > 65535)
            throw except::createsocket(("Port out of range: " + std::to_string(port)).c_str());
        in6.sin6_port = htons(static_cast<std::uint16_t>(port));
        std::memcpy(result.storage, &in6, sizeof in6);
        result.length = sizeof in6;
        result.family = AF_INET6;
    }
    return result;
}

// The buffer starts zeroed, so any family but AF_INET and AF_INET6 yields empty text.
std::string sockaddr_text(const socket_address_t& where) {
    char text[66] = {};
    if (where.family == AF_INET) {
        sockaddr_in in;
        std::memcpy(&in, where.storage, sizeof in);
        ::inet_ntop(AF_INET, &in.sin_addr, text, sizeof text);
    } else if (where.family == AF_INET6) {
        sockaddr_in6 in6;
        std::memcpy(&in6, where.storage, sizeof in6);
        // An IPv4-mapped IPv6 peer prints as plain IPv4, taken from the last four bytes of the
        // address.
        if (IN6_IS_ADDR_V4MAPPED(&in6.sin6_addr))
            ::inet_ntop(AF_INET, &in6.sin6_addr.s6_addr[12], text, sizeof text);
        else
            ::inet_ntop(AF_INET6, &in6.sin6_addr, text, sizeof text);
    }
    return text;
}

// Port in host byte order; 0 for any other family.
int sockaddr_port(const socket_address_t& where) {
    if (where.family == AF_INET) {
        sockaddr_in in;
        std::memcpy(&in, where.storage, sizeof in);
        return ntohs(in.sin_port);
    }
    if (where.family == AF_INET6) {
        sockaddr_in6 in6;
        std::memcpy(&in6, where.storage, sizeof in6);
        return ntohs(in6.sin6_port);
    }
    return 0;
}

// Only creates the descriptor; bind or connect is a separate call.
std::unique_ptr<socket_t> make_socket(const char* address, int port) {
    return std::make_unique<details::socket_t>(address, port);
}

// Enables keepalive probing after watch.idle of silence, every watch.interval, giving up after
// watch.probes misses; TCP_USER_TIMEOUT also drops a connection whose sent data stays
// unacknowledged for watch.unacknowledged. The counts are passed as they are, and the kernel reads
// the first two in seconds and the last in milliseconds. A failing option throws std::system_error
// and leaves the earlier ones set.
void watch_liveness(int handle, const liveness_t& watch) {
    auto set = [handle](int level, int option, int value) {
        if (::setsockopt(handle, level, option, &value, sizeof value) != 0)
            throw std::system_error(errno, std::system_category(), "setsockopt");
    };
    set(SOL_SOCKET, SO_KEEPALIVE, 1);
    set(IPPROTO_TCP, TCP_KEEPIDLE, static_cast<int>(watch.idle.count()));
    set(IPPROTO_TCP, TCP_KEEPINTVL, static_cast<int>(watch.interval.count()));
    set(IPPROTO_TCP, TCP_KEEPCNT, watch.probes);
    set(IPPROTO_TCP, TCP_USER_TIMEOUT, static_cast<int>(watch.unacknowledged.count()));
}

// Lets the kernel pick the local port at connect rather than at bind; a failure is ignored and
// bind then chooses the port as usual.
void defer_port_choice(int handle) {
    int on = 1;
    ::setsockopt(handle, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &on, sizeof on);
}

// accept(2) hands back the errors that the waiting connection itself met;
// its manual asks for them to be treated like EAGAIN. EPERM is a firewall
// rule that forbade the connection.
accept_failure_t classify_accept_failure(int error) {
    switch (error) {
        case ECONNABORTED:
        case EPROTO:
        case ENETDOWN:
        case ENOPROTOOPT:
        case EHOSTDOWN:
        case ENONET:
        case EHOSTUNREACH:
        case EOPNOTSUPP:
        case ENETUNREACH:
        case EPERM:
            return accept_failure_t::connection;
        // Resource shortages: the listener is intact, but the process lacks descriptors or memory.
        case EMFILE:
        case ENFILE:
        case ENOBUFS:
        case ENOMEM:
            return accept_failure_t::shortage;
        // Any other error is taken as a fault of the listening socket itself.
        default:
            return accept_failure_t::listener;
    }
}

// Waits until source has data or the peer of watched hangs up, restarting poll after a signal with
// the full time-out again. A hang-up on watched wins over data on source, so a closed peer is
// reported even when data is waiting. Example: timeout_ms -1 waits without end; 0 only looks.
wait_result_t wait_readable(socket_t& source, socket_t& watched, int timeout_ms) {
    // POLLRDHUP reports the peer's half-close on watched without reading its data.
    pollfd fds[2] = {{source.get_handle(), POLLIN, 0}, {watched.get_handle(), POLLRDHUP, 0}};
    int ready;
    do {
        ready = ::poll(fds, 2, timeout_ms);
    } while (ready < 0 && errno == EINTR);
    if (ready < 0) throw except::socketrec(error_message(errno).c_str());
    if (fds[1].revents & (POLLRDHUP | POLLHUP | POLLERR)) return wait_result_t::watched_closed;
    // Any event on source, an error or hang-up included, counts as readable, so the following recv
    // reports it.
    if (fds[0].revents) return wait_result_t::readable;
    return wait_result_t::timed_out;
}

// True when source has data, an error or a hang-up before the time-out; false when the time-out
// expired first.
bool wait_readable(socket_t& source, int timeout_ms) {
    pollfd fd{source.get_handle(), POLLIN, 0};
    int ready;
    do {
        ready = ::poll(&fd, 1, timeout_ms);
    } while (ready < 0 && errno == EINTR);
    if (ready < 0) throw except::socketrec(error_message(errno).c_str());
    return ready > 0;
}

namespace details {

// The address is parsed only to pick the family, so an invalid address or port throws here before
// any descriptor exists; bind and connect parse it again.
socket_t::socket_t(const char* address_text, int port_number) : address(text_of(address_text)), port(port_number) {
    family = make_sockaddr(address.c_str(), port).family;
    // make_sockaddr returns only AF_INET or AF_INET6, so every other value here means IPv6.
    int fd = ::socket(family == AF_INET ? AF_INET : AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        int code = errno;
        // Descriptor and memory exhaustion get their own exception types, apart from other
        // creation failures.
        if (code == EMFILE || code == ENFILE) throw except::filelimit();
        if (code == ENOBUFS || code == ENOMEM) throw except::nomem();
        throw except::createsocket(error_message(code).c_str());
    }
    if (family == AF_INET6) {
        // Leaves the port's IPv4 side to the IPv4 listener beside this one.
        int on = 1;
        // A constructor that throws runs no destructor, so fd must be closed here before the
        // throw.
        if (::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on) != 0) {
            int code = errno;
            ::close(fd);
            throw except::createsocket(error_message(code).c_str());
        }
    }
    // handle is set only once the socket is fully configured.
    handle = fd;
}

// Adopts an already open descriptor, such as one from accept; the object then owns and closes it.
socket_t::socket_t(int fd, const char* address_text, int port_number)
    : handle(fd), address(text_of(address_text)), port(port_number) {}

// Shuts both directions down before closing, so the peer sees the end even if another descriptor
// still refers to the socket.
socket_t::~socket_t() { close(false); }

// A non-blocking listener with nothing pending throws socketagain, a lack of descriptors throws
// filelimit, and every other errno, including those classify_accept_failure sorts, becomes
// runtime_error with the system's message.
std::unique_ptr<zyl::net::socket_t> socket_t::accept() {
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    // SOCK_CLOEXEC keeps accepted connections out of spawned children.
    int fd = ::accept4(handle, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC);
    if (fd < 0) {
        int code = errno;
        if (code == EAGAIN || code == EWOULDBLOCK) throw except::socketagain();
        if (code == EMFILE || code == ENFILE) throw except::filelimit();
        throw std::runtime_error(error_message(code));
    }
    try {
        socket_address_t where;
        // The copy is capped at the size of storage in case the peer's address is longer.
        std::memcpy(where.storage, &peer, std::min<std::size_t>(length, sizeof where.storage));
        where.length = static_cast<int>(length);
        where.family = peer.ss_family;
        // If building the object throws, fd has no owner yet, so it is closed below before
        // rethrowing.
        return std::make_unique<socket_t>(fd, sockaddr_text(where).c_str(), sockaddr_port(where));
    } catch (...) {
        ::close(fd);
        throw;
    }
}

void socket_t::connect() {
    // Port 0 cannot be connected to, so it is refused before any system call.
    if (port == 0) throw except::connection_error(address.c_str(), 0, "Invalid port");
    socket_address_t where = make_sockaddr(address.c_str(), port);
    // The address is rebuilt from text on each call; success returns at once.
    if (::connect(handle, as_sockaddr(where), static_cast<socklen_t>(where.length)) == 0) return;
    int code = errno;
    if (code == EINPROGRESS) {
        // Only a caller that made the socket non-blocking finishes the
        // connect itself; on a blocking socket it means the send time-out
        // expired before the peer answered.
        if (is_non_blocking(handle)) return;
        code = ETIMEDOUT;
    }
    throw except::connection_error(address.c_str(), port, error_message(code).c_str());
}

void socket_t::bind() {
    socket_address_t where = make_sockaddr(address.c_str(), port);
    if (::bind(handle, as_sockaddr(where), static_cast<socklen_t>(where.length)) != 0) {
        int code = errno;
        switch (code) {
            case EACCES:
                throw except::accessbind(address.c_str(), port);
            case EADDRINUSE:
                throw except::addrinuse(address.c_str(), port);
            case ENOBUFS:
            case ENOMEM:
                throw except::nomem();
            default:
                throw except::errorbind(address.c_str(), port, error_message(code).c_str());
        }
    }
    // Port 0 lets the kernel choose; getsockname reads the chosen port back so port reports the
    // real one, and if getsockname fails port stays 0.
    if (port == 0) {
        socket_address_t bound;
        socklen_t length = sizeof bound.storage;
        if (::getsockname(handle, reinterpret_cast<sockaddr*>(bound.storage), &length) == 0) {
            // sockaddr_port looks at family rather than the sockaddr's own field, so it is set by
            // hand.
            bound.family = family;
            port = sockaddr_port(bound);
        }
    }
}

// listen itself can fail with EADDRINUSE, so that code maps to the same exception as in bind.
void socket_t::listen(int backlog) {
    if (::listen(handle, backlog) != 0) {
        int code = errno;
        if (code == EADDRINUSE) throw except::addrinuse(address.c_str(), port);
        throw except::listenerror(address.c_str(), port, error_message(code).c_str());
    }
}

int socket_t::send(const char* data, int size) {
    // A negative size would reach the kernel as a huge length.
    if (size < 0) throw except::socketsend(error_message(EINVAL).c_str());
    // MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE even where net_startup has not run.
    ssize_t sent = ::send(handle, data, static_cast<std::size_t>(size), MSG_NOSIGNAL);
    if (sent < 0) {
        int code = errno;
        // Time-out, non-blocking socket or signal: 0 tells the caller nothing was sent.
        if (nothing_moved(code)) return 0;
        if (code == ECONNRESET || code == EPIPE) throw except::connreset();
        if (code == ECONNREFUSED) throw except::connrefused();
        throw except::socketsend(error_message(code).c_str());
    }
    // Zero bytes sent, which includes every call with size 0, throws socketempty, so a return of 0
    // always means nothing moved.
    if (sent == 0) throw except::socketempty();
    // The cast is exact because sent never exceeds size, an int.
    return static_cast<int>(sent);
}

int socket_t::recv(char* buffer, int size) {
    if (size < 0) throw except::socketrec(error_message(EINVAL).c_str());
    ssize_t received = ::recv(handle, buffer, static_cast<std::size_t>(size), 0);
    if (received < 0) {
        int code = errno;
        if (nothing_moved(code)) return 0;
        if (code == ECONNRESET || code == EPIPE) throw except::connreset();
        if (code == ECONNREFUSED) throw except::connrefused();
        throw except::socketrec(error_message(code).c_str());
    }
    // recv returning 0 means the peer closed its side; socketempty keeps that apart from 0 bytes
    // moved.
    if (received == 0) throw except::socketempty();
    return static_cast<int>(received);
}

// handle -1 marks a closed socket, so a second call, or the destructor after an explicit close,
// does nothing. skip_shutdown closes without first shutting the connection down.
void socket_t::close(bool skip_shutdown) {
    if (handle < 0) return;
    if (!skip_shutdown) ::shutdown(handle, SHUT_RDWR);
    ::close(handle);
    handle = -1;
}

// Unlike close, keeps the descriptor, so a thread blocked in recv on it wakes with end of stream
// while the object stays valid for a later close.
void socket_t::shutdown() {
    if (handle >= 0) ::shutdown(handle, SHUT_RDWR);
}

// These setters ignore setsockopt's result; a failure leaves the option unchanged. SO_REUSEADDR
// lets bind take a port that still has connections in TIME_WAIT.
void socket_t::set_reuse_address(bool on) {
    int value = on ? 1 : 0;
    ::setsockopt(handle, SOL_SOCKET, SO_REUSEADDR, &value, sizeof value);
}

// TCP_NODELAY sends small writes at once instead of holding them to coalesce.
void socket_t::set_no_delay(bool on) {
    int value = on ? 1 : 0;
    ::setsockopt(handle, IPPROTO_TCP, TCP_NODELAY, &value, sizeof value);
}

// If reading the flags fails, the mode is left as it is.
void socket_t::set_blocking(bool blocking) {
    int flags = ::fcntl(handle, F_GETFL);
    if (flags < 0) return;
    flags = blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
    ::fcntl(handle, F_SETFL, flags);
}

// A SOL_SOCKET option passed through as given, value bytes and length included.
void socket_t::set_option(int option, const char* value, int length) {
    ::setsockopt(handle, SOL_SOCKET, option, value, static_cast<socklen_t>(length));
}

// One value for both directions, whole seconds only. A receive or send that waits that long fails
// with EAGAIN, which recv and send turn into 0; 0 seconds means no time-out.
void socket_t::set_timeout(int seconds) {
    timeval time{};
    time.tv_sec = seconds;
    ::setsockopt(handle, SOL_SOCKET, SO_RCVTIMEO, &time, sizeof time);
    ::setsockopt(handle, SOL_SOCKET, SO_SNDTIMEO, &time, sizeof time);
}

// The socket's pending error, read and cleared through SO_ERROR, such as the outcome of a
// non-blocking connect; 0 also when the query itself fails.
int socket_t::get_error() {
    int error = 0;
    socklen_t length = sizeof error;
    if (::getsockopt(handle, SOL_SOCKET, SO_ERROR, &error, &length) != 0) return 0;
    return error;
}

}  // namespace details
}  // namespace zyl::net
