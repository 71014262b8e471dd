#pragma once
// Blocking stream sockets for the HTTP endpoints and the free-port finder.
//
// A socket knows the address text and port it was made for; bind and connect
// always use them. Failures are the exceptions of support/except.h, except the
// two results the callers' time-out logic rests on: a send or receive that
// moved nothing within the socket's time-out (or would block) returns 0, and
// the connection stays usable. A receive after the peer closed throws
// zyl::except::socketempty.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

namespace zyl::net {

class socket_t {
public:
    virtual ~socket_t() = default;

    // The accepted connection. Its address and port are the peer's.
    virtual std::unique_ptr<socket_t> accept() = 0;
    virtual void connect() = 0;
    virtual void bind() = 0;
    virtual void listen(int backlog) = 0;
    virtual int send(const char* data, int size) = 0;
    virtual int recv(char* buffer, int size) = 0;
    // Shuts the connection down (unless skip_shutdown) and closes the
    // descriptor; closing twice is harmless.
    virtual void close(bool skip_shutdown = false) = 0;
    // Shuts the connection down without closing the descriptor: wakes a thread
    // blocked in accept or recv on it. The descriptor is closed later, once
    // that thread is done with it.
    virtual void shutdown() = 0;
    virtual void set_reuse_address(bool on) = 0;
    // Sends small writes at once instead of holding them for an
    // acknowledgement; request/response traffic needs it.
    virtual void set_no_delay(bool on) = 0;
    virtual void set_blocking(bool blocking) = 0;
    virtual void set_option(int option, const char* value, int length) = 0;
    // Receive and send time-out in seconds; 0 means none.
    virtual void set_timeout(int seconds) = 0;
    virtual const char* get_address() const = 0;
    virtual int get_port() const = 0;
    virtual int get_error() = 0;
    virtual int get_handle() const = 0;
};

// Process-wide start-up and clean-up of the socket layer. Start-up makes sure
// a peer that goes away can never kill the process with SIGPIPE.
void net_startup();
void net_cleanup();

struct socket_address_t {
    unsigned char storage[28] = {};
    int length = 0;
    int family = 0;
};

// A numeric IPv4 address (no colon; "" means 0.0.0.0) or IPv6 address and a
// port. Throws zyl::except::incorrectipformat for anything else (no name
// lookup) and zyl::except::createsocket for a port outside 0..65535.
socket_address_t make_sockaddr(const char* address, int port);

// A new, unconnected and unbound socket for the address and port.
std::unique_ptr<socket_t> make_socket(const char* address, int port);

enum class wait_result_t { readable, watched_closed, timed_out };

// Waits up to timeout_ms milliseconds until `source` can be read (bytes, or
// its peer's close, which the next recv reports). Ends early with
// watched_closed once the peer of `watched` has closed, half-closed or reset
// its connection, whatever bytes it sent before; bytes on `watched` alone do
// not end the wait.
wait_result_t wait_readable(socket_t& source, socket_t& watched, int timeout_ms);

// Waits up to timeout_ms milliseconds until `source` can be read; on a
// listening socket, until a connection waits to be accepted (or the socket
// was shut down). False when the time passed first.
bool wait_readable(socket_t& source, int timeout_ms);

// How the system watches a connection whose peer may vanish without a reset.
struct liveness_t {
    // Silence before the first probe.
    std::chrono::seconds idle;
    // Time between probes.
    std::chrono::seconds interval;
    // Unanswered probes after which the connection is given up.
    int probes;
    // Sent data left unacknowledged this long gives the connection up too.
    std::chrono::milliseconds unacknowledged;
};

// Makes the system end a connection (its next operation then fails with
// ETIMEDOUT) once its peer stays silent through the probes, or leaves sent
// data unacknowledged, as `watch` says. `handle` is the descriptor of a TCP
// socket. Throws std::system_error.
void watch_liveness(int handle, const liveness_t& watch);

// A socket bound to an address before it connects takes its port only at
// the connect, so each connection need not use up a port of the address for
// every destination. Best effort: without it the bind takes a port at once.
void defer_port_choice(int handle);

// What a failed accept says, by the system's error number.
enum class accept_failure_t {
    // The waiting connection failed on its way in (aborted, unreachable,
    // refused by a firewall rule): the listener is sound and takes the next
    // connection at once.
    connection,
    // Descriptors or memory ran short: the next accept may work once some
    // are given back.
    shortage,
    // The listener itself is unusable.
    listener,
};
accept_failure_t classify_accept_failure(int error);

}  // namespace zyl::net
