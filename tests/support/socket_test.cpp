/*
 * Tests the POSIX socket layer. The areas are address parsing and refusal in make_sockaddr,
 * descriptor flags at creation, bind, listen, connect and accept over loopback, and the exception
 * kind and text for each failing call. They also cover what send and recv return on time-out,
 * would-block, peer close and reset, and shutdown waking blocked calls. failure_of turns whatever
 * is thrown into a kind name and text, so each case compares two strings, and "none" means nothing
 * was thrown. connection_t builds the listener, then the client, then the accepted server, because
 * connect needs the listener's port and accept needs the client's pending connection.
 */
#include "support/socket.h"
#include "support/os/socket_posix.h"

#include "support/except.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using sock_ptr = std::unique_ptr<zyl::net::socket_t>;
using clock_type = std::chrono::steady_clock;

struct failure_t {
    std::string kind;
    std::string text;
};

// The specific kinds are tried before std::runtime_error, so a socket exception is named by its
// own kind whenever it matches one. Anything else derived from runtime_error reads as
// "runtime_error", and exceptions of other types propagate to the test.
failure_t failure_of(const std::function<void()>& action) {
    try {
        action();
    } catch (const zyl::except::incorrectipformat& e) {
        return {"incorrectipformat", e.what()};
    } catch (const zyl::except::createsocket& e) {
        return {"createsocket", e.what()};
    } catch (const zyl::except::connection_error& e) {
        return {"connection_error", e.what()};
    } catch (const zyl::except::addrinuse& e) {
        return {"addrinuse", e.what()};
    } catch (const zyl::except::errorbind& e) {
        return {"errorbind", e.what()};
    } catch (const zyl::except::listenerror& e) {
        return {"listenerror", e.what()};
    } catch (const zyl::except::socketagain& e) {
        return {"socketagain", e.what()};
    } catch (const zyl::except::socketempty& e) {
        return {"socketempty", e.what()};
    } catch (const zyl::except::connreset& e) {
        return {"connreset", e.what()};
    } catch (const zyl::except::socketsend& e) {
        return {"socketsend", e.what()};
    } catch (const zyl::except::socketrec& e) {
        return {"socketrec", e.what()};
    } catch (const std::runtime_error& e) {
        return {"runtime_error", e.what()};
    }
    return {"none", ""};
}

// Port 0 lets the kernel pick a free port. The reuse option is set before bind, the point at which
// the kernel applies it.
sock_ptr listening(const char* address, int backlog = 16) {
    sock_ptr socket(zyl::net::make_socket(address, 0));
    socket->set_reuse_address(true);
    socket->bind();
    socket->listen(backlog);
    return socket;
}

sock_ptr connected(const char* address, int port) {
    sock_ptr socket(zyl::net::make_socket(address, port));
    socket->connect();
    return socket;
}

// Reads the bound port from the kernel through getsockname, independent of what the socket object
// reports; it returns -1 if the call fails. Any family other than AF_INET is read as IPv6.
int local_port(int handle) {
    sockaddr_storage where{};
    socklen_t length = sizeof where;
    if (::getsockname(handle, reinterpret_cast<sockaddr*>(&where), &length) != 0) return -1;
    if (where.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&where)->sin_port);
    return ntohs(reinterpret_cast<sockaddr_in6*>(&where)->sin6_port);
}

// Binds and listens on ::1 with a temporary socket, which is destroyed at once. Any exception
// means IPv6 loopback cannot be used here.
bool ipv6_loopback_usable() {
    try {
        listening("::1");
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

// A connected pair over loopback: `client` made by connect, `server` by accept.
struct connection_t {
    // Declared in the order the constructor fills them.
    sock_ptr listener;
    sock_ptr client;
    sock_ptr server;

    explicit connection_t(const char* address = "127.0.0.1") {
        listener = listening(address);
        client = connected(address, listener->get_port());
        server = listener->accept();
    }
};

double seconds_since(clock_type::time_point start) {
    return std::chrono::duration<double>(clock_type::now() - start).count();
}

// ---------------------------------------------------------------------------

struct address_case_t {
    const char* address;
    int port;
    int family;
    // The expected lengths, 16 and 28, are the sizes of sockaddr_in and sockaddr_in6.
    int length;
    const char* text;  // what the address reads as back
};

TEST(SocketAddressTest, MakeSockaddrBuildsFamilyLengthAndNetworkOrderPort) {
    // An empty address means the IPv4 wildcard, 0.0.0.0. An IPv4-mapped address keeps the IPv6
    // family and length, but its text is the plain IPv4 form.
    const address_case_t cases[] = {
        {"", 80, AF_INET, 16, "0.0.0.0"},
        {"127.0.0.1", 8080, AF_INET, 16, "127.0.0.1"},
        {"10.1.2.3", 65535, AF_INET, 16, "10.1.2.3"},
        {"::", 0, AF_INET6, 28, "::"},
        {"::1", 443, AF_INET6, 28, "::1"},
        {"fe80::1:2", 1, AF_INET6, 28, "fe80::1:2"},
        // An IPv4-mapped peer reads as its IPv4 text.
        {"::ffff:10.1.2.3", 8080, AF_INET6, 28, "10.1.2.3"},
        {"::ffff:127.0.0.1", 9000, AF_INET6, 28, "127.0.0.1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("address '") + c.address + "' port " + std::to_string(c.port));
        zyl::net::socket_address_t where = zyl::net::make_sockaddr(c.address, c.port);
        EXPECT_EQ(where.family, c.family);
        EXPECT_EQ(where.length, c.length);
        EXPECT_EQ(zyl::net::sockaddr_text(where), c.text);
        EXPECT_EQ(zyl::net::sockaddr_port(where), c.port);
        // The bytes are what bind and connect hand to the kernel.
        if (c.family == AF_INET) {
            sockaddr_in in;
            // Copies into a typed structure instead of casting, since the storage bytes need not
            // be aligned for sockaddr_in.
            std::memcpy(&in, where.storage, sizeof in);
            EXPECT_EQ(in.sin_family, AF_INET);
            EXPECT_EQ(in.sin_port, htons(static_cast<uint16_t>(c.port)));
            char text[INET_ADDRSTRLEN] = {};
            ::inet_ntop(AF_INET, &in.sin_addr, text, sizeof text);
            EXPECT_STREQ(text, c.text);
        } else {
            sockaddr_in6 in6;
            std::memcpy(&in6, where.storage, sizeof in6);
            EXPECT_EQ(in6.sin6_family, AF_INET6);
            EXPECT_EQ(in6.sin6_port, htons(static_cast<uint16_t>(c.port)));
            EXPECT_EQ(in6.sin6_flowinfo, 0u);
            EXPECT_EQ(in6.sin6_scope_id, 0u);
        }
        // Every byte past the used length must be zero, so stale bytes never reach the kernel.
        for (int i = where.length; i < static_cast<int>(sizeof where.storage); ++i)
            EXPECT_EQ(where.storage[i], 0) << "byte " << i;
    }
}

struct address_failure_t {
    const char* address;
    int port;
    const char* kind;
    const char* text;
};

TEST(SocketAddressTest, MakeSockaddrRefusesNamesBadTextsAndPortsOutOfRange) {
    // Host names, short or out-of-range octets, leading spaces, a doubled "::" and a zone suffix
    // are all refused as format errors. Ports outside 0..65535 give createsocket, with the port in
    // the text, for both families.
    const address_failure_t cases[] = {
        {"localhost", 80, "incorrectipformat", "Invalid IP address format 'localhost'"},
        {"1.2.3", 80, "incorrectipformat", "Invalid IP address format '1.2.3'"},
        {"256.0.0.1", 80, "incorrectipformat", "Invalid IP address format '256.0.0.1'"},
        {" 127.0.0.1", 80, "incorrectipformat", "Invalid IP address format ' 127.0.0.1'"},
        {"::1::2", 80, "incorrectipformat", "Invalid IP address format '::1::2'"},
        {"fe80::1%lo", 80, "incorrectipformat", "Invalid IP address format 'fe80::1%lo'"},
        {"127.0.0.1", 70000, "createsocket", "Failed to create socket. Port out of range: 70000"},
        {"127.0.0.1", 65536, "createsocket", "Failed to create socket. Port out of range: 65536"},
        {"", -1, "createsocket", "Failed to create socket. Port out of range: -1"},
        {"::1", 65536, "createsocket", "Failed to create socket. Port out of range: 65536"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("address '") + c.address + "' port " + std::to_string(c.port));
        failure_t address_failure = failure_of([&] { zyl::net::make_sockaddr(c.address, c.port); });
        EXPECT_EQ(address_failure.kind, c.kind);
        EXPECT_EQ(address_failure.text, c.text);
        // make_socket refuses the same way and leaks nothing.
        failure_t socket_failure = failure_of([&] { zyl::net::make_socket(c.address, c.port); });
        EXPECT_EQ(socket_failure.kind, c.kind);
        EXPECT_EQ(socket_failure.text, c.text);
    }
}

// ---------------------------------------------------------------------------

TEST(SocketCreateTest, DescriptorsAreCloseOnExecAndIpv6IsIpv6Only) {
    // Listening, connecting and accepted descriptors all carry FD_CLOEXEC; accept creates a new
    // descriptor, so it is checked separately.
    connection_t ipv4;
    for (auto* socket : {ipv4.listener.get(), ipv4.client.get(), ipv4.server.get()}) {
        int flags = ::fcntl(socket->get_handle(), F_GETFD);
        ASSERT_NE(flags, -1);
        EXPECT_TRUE(flags & FD_CLOEXEC);
    }
    // The IPv6 socket has IPV6_V6ONLY set already, before bind, so it never takes IPv4 traffic.
    sock_ptr ipv6(zyl::net::make_socket("::", 0));
    int v6only = 0;
    socklen_t length = sizeof v6only;
    ASSERT_EQ(::getsockopt(ipv6->get_handle(), IPPROTO_IPV6, IPV6_V6ONLY, &v6only, &length), 0);
    EXPECT_EQ(v6only, 1);
    EXPECT_TRUE(::fcntl(ipv6->get_handle(), F_GETFD) & FD_CLOEXEC);
}

TEST(SocketCreateTest, Ipv4AndIpv6ListenersShareAPort) {
    if (!ipv6_loopback_usable()) GTEST_SKIP() << "no IPv6 on this machine";
    sock_ptr ipv4 = listening("");
    // IPV6_V6ONLY is what lets "::" bind the same port number that the IPv4 wildcard listener
    // already holds.
    sock_ptr ipv6(zyl::net::make_socket("::", ipv4->get_port()));
    ipv6->set_reuse_address(true);
    ASSERT_NO_THROW(ipv6->bind());
    ASSERT_NO_THROW(ipv6->listen(4));

    // An IPv4 client reaches the IPv4 listener, not the IPv6 one.
    sock_ptr client = connected("127.0.0.1", ipv4->get_port());
    sock_ptr accepted(ipv4->accept());
    EXPECT_STREQ(accepted->get_address(), "127.0.0.1");
}

TEST(SocketCreateTest, CloseIsIdempotentAndNeverClosesAReusedDescriptor) {
    sock_ptr first(zyl::net::make_socket("127.0.0.1", 8080));
    // After close, the handle reads -1. Further closes with either argument do nothing, and the
    // address and port stay readable.
    first->close();
    EXPECT_EQ(first->get_handle(), -1);
    first->close(false);
    first->close(true);
    EXPECT_STREQ(first->get_address(), "127.0.0.1");
    EXPECT_EQ(first->get_port(), 8080);

    // The kernel hands out the lowest free number, so the next socket most
    // likely reuses the first one's descriptor; the first's destructor must
    // leave it alone.
    sock_ptr second = listening("127.0.0.1");
    first.reset();
    // The second socket's descriptor is still open after the first object is destroyed, and the
    // connect, accept and send below show that it still works.
    ASSERT_NE(::fcntl(second->get_handle(), F_GETFD), -1);
    sock_ptr client = connected("127.0.0.1", second->get_port());
    sock_ptr accepted(second->accept());
    EXPECT_EQ(client->send("x", 1), 1);
}

// ---------------------------------------------------------------------------

TEST(SocketConnectTest, BindToPortZeroReportsTheKernelsPort) {
    sock_ptr listener = listening("127.0.0.1");
    EXPECT_GT(listener->get_port(), 0);
    // The port reported after binding to 0 matches the kernel's.
    EXPECT_EQ(listener->get_port(), local_port(listener->get_handle()));
}

struct loopback_case_t {
    const char* address;
    const char* peer_text;
};

TEST(SocketConnectTest, AcceptedConnectionCarriesPeerAddressAndPort) {
    const loopback_case_t cases[] = {{"127.0.0.1", "127.0.0.1"}, {"::1", "::1"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address);
        // The IPv6 case is skipped, not failed, when ::1 is unusable.
        if (std::string(c.address) == "::1" && !ipv6_loopback_usable()) continue;
        connection_t pair(c.address);
        // On the accepted side, the peer address is the loopback text and the port is the client's
        // ephemeral local port. The client reports the address and port it connected to. A round
        // trip in each direction follows.
        EXPECT_STREQ(pair.server->get_address(), c.peer_text);
        EXPECT_EQ(pair.server->get_port(), local_port(pair.client->get_handle()));
        EXPECT_STREQ(pair.client->get_address(), c.address);
        EXPECT_EQ(pair.client->get_port(), pair.listener->get_port());

        char buffer[16] = {};
        ASSERT_EQ(pair.client->send("ping", 4), 4);
        ASSERT_EQ(pair.server->recv(buffer, sizeof buffer), 4);
        EXPECT_EQ(std::string(buffer, 4), "ping");
        ASSERT_EQ(pair.server->send("pong", 4), 4);
        ASSERT_EQ(pair.client->recv(buffer, sizeof buffer), 4);
        EXPECT_EQ(std::string(buffer, 4), "pong");
    }
}

TEST(SocketConnectTest, ConnectFailuresNameAddressAndPort) {
    int closed = zyl::test::unused_port();
    failure_t refused = failure_of([&] { connected("127.0.0.1", closed); });
    EXPECT_EQ(refused.kind, "connection_error");
    // The text is "Connection error", the quoted address, the port, a colon, and the system
    // message with no space before it.
    EXPECT_EQ(refused.text, "Connection error '127.0.0.1' on port " + std::to_string(closed) + ":Connection refused");

    // Port 0 is refused by the socket layer itself, with "Invalid port" in place of a system
    // message.
    failure_t zero = failure_of([&] { connected("127.0.0.1", 0); });
    EXPECT_EQ(zero.kind, "connection_error");
    EXPECT_EQ(zero.text, "Connection error '127.0.0.1' on port 0:Invalid port");
}

// Fills the accept queue of a listener with backlog 0 that never accepts, so
// the kernel drops further connection attempts. Returns the clients that got
// in and how the first refused blocking connect with a 1-second time-out
// ended.
struct full_backlog_t {
    sock_ptr listener = listening("127.0.0.1", 0);
    std::vector<sock_ptr> queued;
    failure_t timed_out;
    double seconds = 0;

    // Connects up to eight clients, each with a one-second time-out, and stops at the first one
    // that throws. timed_out and seconds describe the last attempt, so if all eight get in,
    // timed_out.kind stays "none".
    full_backlog_t() {
        for (int i = 0; i < 8; ++i) {
            sock_ptr client(zyl::net::make_socket("127.0.0.1", listener->get_port()));
            client->set_timeout(1);
            auto start = clock_type::now();
            timed_out = failure_of([&] { client->connect(); });
            seconds = seconds_since(start);
            if (timed_out.kind != "none") return;
            queued.push_back(std::move(client));
        }
    }
};

TEST(SocketConnectTest, TimedConnectThatDoesNotCompleteFails) {
    full_backlog_t backlog;
    EXPECT_EQ(backlog.timed_out.kind, "connection_error");
    EXPECT_EQ(backlog.timed_out.text, "Connection error '127.0.0.1' on port " +
                                          std::to_string(backlog.listener->get_port()) + ":Connection timed out");
    // The bounds leave room for scheduling delay around the one-second time-out.
    EXPECT_GE(backlog.seconds, 0.9);
    EXPECT_LT(backlog.seconds, 5.0);
}

// The kernel's view of a TCP socket: TCP_ESTABLISHED, TCP_SYN_SENT, ...
int tcp_state(int handle) {
    tcp_info info{};
    socklen_t length = sizeof info;
    // Returns -1 if TCP_INFO cannot be read.
    if (::getsockopt(handle, IPPROTO_TCP, TCP_INFO, &info, &length) != 0) return -1;
    return info.tcpi_state;
}

// The full queue drops the connection request: the connect stays under way,
// and returns at once for the caller to finish.
TEST(SocketConnectTest, NonBlockingConnectInProgressReturns) {
    full_backlog_t backlog;
    // The queue must already be full, or the connect below could finish at once.
    ASSERT_EQ(backlog.timed_out.kind, "connection_error");
    sock_ptr client(zyl::net::make_socket("127.0.0.1", backlog.listener->get_port()));
    ASSERT_EQ(tcp_state(client->get_handle()), TCP_CLOSE);
    client->set_blocking(false);
    // A non-blocking connect still under way must not throw. The socket sits in SYN_SENT and is
    // not yet writable, and get_error reports no pending error.
    EXPECT_NO_THROW(client->connect());
    EXPECT_EQ(tcp_state(client->get_handle()), TCP_SYN_SENT);
    pollfd writable{client->get_handle(), POLLOUT, 0};
    EXPECT_EQ(::poll(&writable, 1, 0), 0) << "a pending connect is not writable yet";
    EXPECT_EQ(client->get_error(), 0);
}

TEST(SocketConnectTest, BindToAPortInUseThrowsAddrinuse) {
    sock_ptr holder = listening("127.0.0.1");
    int port = holder->get_port();
    sock_ptr second(zyl::net::make_socket("127.0.0.1", port));
    // Without the reuse option, the second bind fails, and the text names the address and port.
    failure_t failure = failure_of([&] { second->bind(); });
    EXPECT_EQ(failure.kind, "addrinuse");
    EXPECT_EQ(failure.text, "The given address is already in use 127.0.0.1 on port " + std::to_string(port));
}

TEST(SocketConnectTest, ListenOnAPortInUseThrowsAddrinuse) {
    // With the reuse option both sockets bind; only one may listen.
    sock_ptr first(zyl::net::make_socket("127.0.0.1", 0));
    first->set_reuse_address(true);
    first->bind();
    int port = first->get_port();
    sock_ptr second(zyl::net::make_socket("127.0.0.1", port));
    second->set_reuse_address(true);
    ASSERT_NO_THROW(second->bind());
    first->listen(4);
    // The second listener fails with the same kind and text as a failing bind.
    failure_t failure = failure_of([&] { second->listen(4); });
    EXPECT_EQ(failure.kind, "addrinuse");
    EXPECT_EQ(failure.text, "The given address is already in use 127.0.0.1 on port " + std::to_string(port));
}

TEST(SocketConnectTest, OtherSystemErrorsCarryTheSystemText) {
    sock_ptr foreign(zyl::net::make_socket("192.0.2.1", 0));  // not an address of this machine
    failure_t bind = failure_of([&] { foreign->bind(); });
    EXPECT_EQ(bind.kind, "errorbind");
    // The address is this machine's in no case, so bind fails, and the text ends with the system
    // message.
    EXPECT_EQ(bind.text, "Failed to bind to address 192.0.2.1 on port 0. Cannot assign requested address");

    sock_ptr unbound(zyl::net::make_socket("127.0.0.1", 0));
    // accept on a socket that never listened is not mapped to a socket kind and surfaces as a
    // plain runtime_error carrying the system text.
    failure_t accept = failure_of([&] { unbound->accept(); });
    EXPECT_EQ(accept.kind, "runtime_error");
    EXPECT_EQ(accept.text, "Invalid argument");

    sock_ptr closed(zyl::net::make_socket("127.0.0.1", 9));
    closed->close();
    char buffer[4];
    // On the closed socket each call throws its own kind with the "Bad file descriptor" text. A
    // negative length gives "Invalid argument" even there, so that length check comes before the
    // descriptor is used.
    const std::pair<std::function<void()>, failure_t> cases[] = {
        {[&] { closed->listen(1); },
         {"listenerror", "Failed to listen to address 127.0.0.1 on port 9. Bad file descriptor"}},
        {[&] { closed->send("x", 1); }, {"socketsend", "Data sending error. Bad file descriptor"}},
        {[&] { closed->recv(buffer, sizeof buffer); },
         {"socketrec", "Error getting data from socket. Bad file descriptor"}},
        {[&] { closed->send("x", -1); }, {"socketsend", "Data sending error. Invalid argument"}},
        {[&] { closed->recv(buffer, -1); }, {"socketrec", "Error getting data from socket. Invalid argument"}},
    };
    for (const auto& [action, expected] : cases) {
        SCOPED_TRACE(expected.text);
        failure_t failure = failure_of(action);
        EXPECT_EQ(failure.kind, expected.kind);
        EXPECT_EQ(failure.text, expected.text);
    }
}

TEST(SocketConnectTest, NonBlockingAcceptWithNoPeerThrowsSocketagain) {
    sock_ptr listener = listening("127.0.0.1");
    listener->set_blocking(false);
    // A non-blocking listener with no pending peer throws socketagain instead of waiting.
    failure_t failure = failure_of([&] { listener->accept(); });
    EXPECT_EQ(failure.kind, "socketagain");
}

// ---------------------------------------------------------------------------

TEST(SocketTransferTest, ReceiveTimeOutReturnsZeroAndTheConnectionStaysUsable) {
    connection_t pair;
    pair.server->set_timeout(1);
    char buffer[16] = {};
    auto start = clock_type::now();
    // A receive time-out returns 0 instead of throwing, after about one second.
    EXPECT_EQ(pair.server->recv(buffer, sizeof buffer), 0);
    double waited = seconds_since(start);
    EXPECT_GE(waited, 0.9);
    EXPECT_LT(waited, 3.0);

    ASSERT_EQ(pair.client->send("hello", 5), 5);
    ASSERT_EQ(pair.server->recv(buffer, sizeof buffer), 5);
    EXPECT_EQ(std::string(buffer, 5), "hello");
}

TEST(SocketTransferTest, SendAndReceiveReturnZeroWhenNothingMoves) {
    connection_t pair;
    char buffer[16];
    pair.server->set_blocking(false);
    // A non-blocking receive with nothing to read also returns 0.
    EXPECT_EQ(pair.server->recv(buffer, sizeof buffer), 0);

    // Fill every buffer between the two ends; the peer never reads.
    pair.client->set_blocking(false);
    std::vector<char> chunk(65536, 'a');
    int sent = 0;
    // Sends until a call returns 0, meaning the buffers on both ends are full. The iteration bound
    // ends the loop if that never happens.
    for (int i = 0; i < 100000; ++i) {
        int n = pair.client->send(chunk.data(), static_cast<int>(chunk.size()));
        if (n == 0) break;
        sent += n;
    }
    EXPECT_EQ(pair.client->send(chunk.data(), static_cast<int>(chunk.size())), 0);
    EXPECT_GT(sent, 0);

    // The same on a blocking socket whose send time-out expires.
    pair.client->set_blocking(true);
    pair.client->set_timeout(1);
    auto start = clock_type::now();
    // A blocking send whose time-out expires returns 0, after about one second.
    EXPECT_EQ(pair.client->send(chunk.data(), static_cast<int>(chunk.size())), 0);
    EXPECT_GE(seconds_since(start), 0.9);

    // Once the peer reads, the connection moves data again.
    pair.server->set_blocking(true);
    // Reading on the server frees buffer space, so data moves again.
    ASSERT_GT(pair.server->recv(chunk.data(), static_cast<int>(chunk.size())), 0);
}

TEST(SocketTransferTest, PeerCloseGivesSocketEmptyAfterTheLastData) {
    connection_t pair;
    ASSERT_EQ(pair.client->send("bye", 3), 3);
    pair.client->close();
    char buffer[16] = {};
    // Data sent before the close is delivered first.
    ASSERT_EQ(pair.server->recv(buffer, sizeof buffer), 3);
    EXPECT_EQ(std::string(buffer, 3), "bye");
    // Every later receive throws socketempty, not only the first one.
    for (int i = 0; i < 2; ++i) {
        failure_t failure = failure_of([&] { pair.server->recv(buffer, sizeof buffer); });
        EXPECT_EQ(failure.kind, "socketempty");
        EXPECT_EQ(failure.text, "Empty data on socket.");
    }
}

// Puts SIGPIPE back to its default action for the test, so a send without
// MSG_NOSIGNAL would end the test binary.
class default_sigpipe_t {
public:
    // Saves the previous disposition, and the destructor restores it, so the process-wide SIGPIPE
    // setting is unchanged after the test.
    default_sigpipe_t() {
        struct sigaction action {};
        action.sa_handler = SIG_DFL;
        sigemptyset(&action.sa_mask);
        ::sigaction(SIGPIPE, &action, &saved);
    }
    ~default_sigpipe_t() { ::sigaction(SIGPIPE, &saved, nullptr); }

private:
    struct sigaction saved {};
};

TEST(SocketTransferTest, PeerResetRaisesConnresetAndNoSignal) {
    default_sigpipe_t sigpipe;
    for (bool sending : {true, false}) {
        SCOPED_TRACE(sending ? "send" : "recv");
        connection_t pair;
        // Closing with a zero linger time makes the peer send a reset.
        linger abort{1, 0};
        pair.server->set_option(SO_LINGER, reinterpret_cast<const char*>(&abort), sizeof abort);
        pair.server->close(true);

        failure_t failure;
        if (sending) {
            // The reset arrives asynchronously, so sends are retried every 10 ms, up to 200 times,
            // until one throws.
            for (int i = 0; i < 200 && failure.kind.empty(); ++i) {
                failure_t attempt = failure_of([&] { pair.client->send("data", 4); });
                if (attempt.kind != "none") failure = attempt;
                std::this_thread::sleep_for(10ms);
            }
            // The next send finds the connection broken (EPIPE), the case
            // that would raise SIGPIPE.
            failure_t again = failure_of([&] { pair.client->send("data", 4); });
            EXPECT_EQ(again.kind, "connreset");
        } else {
            // The three-second time-out bounds the wait. If no reset arrives, recv returns 0 and
            // the kind stays "none", which fails the check below.
            pair.client->set_timeout(3);
            char buffer[16];
            failure = failure_of([&] { pair.client->recv(buffer, sizeof buffer); });
        }
        EXPECT_EQ(failure.kind, "connreset");
        EXPECT_EQ(failure.text, "Connection reset by peer.");
    }
}

TEST(SocketTransferTest, NetStartupIgnoresSigpipe) {
    default_sigpipe_t sigpipe;
    // net_startup sets SIGPIPE to be ignored; the guard restores the previous setting when the
    // test ends.
    zyl::net::net_startup();
    struct sigaction now {};
    ASSERT_EQ(::sigaction(SIGPIPE, nullptr, &now), 0);
    EXPECT_EQ(now.sa_handler, SIG_IGN);
    zyl::net::net_cleanup();
}

// ---------------------------------------------------------------------------

TEST(SocketShutdownTest, ShutdownWakesABlockedAccept) {
    sock_ptr listener = listening("127.0.0.1");
    auto accepting = std::async(std::launch::async, [&] { return failure_of([&] { listener->accept(); }); });
    // The 200 ms wait shows that accept is really blocked before shutdown is called.
    ASSERT_EQ(accepting.wait_for(200ms), std::future_status::timeout) << "accept returned without a peer";
    listener->shutdown();
    ASSERT_EQ(accepting.wait_for(5s), std::future_status::ready) << "accept still blocked after shutdown";
    // The test requires only that accept ends by throwing, of any kind.
    failure_t failure = accepting.get();
    EXPECT_NE(failure.kind, "none");
    EXPECT_NE(listener->get_handle(), -1);  // closing waits for the accepting thread
    listener->close();
    EXPECT_EQ(listener->get_handle(), -1);
}

TEST(SocketShutdownTest, ShutdownWakesABlockedReceive) {
    connection_t pair;
    auto receiving = std::async(std::launch::async, [&] {
        char buffer[16];
        return failure_of([&] { pair.server->recv(buffer, sizeof buffer); });
    });
    ASSERT_EQ(receiving.wait_for(200ms), std::future_status::timeout) << "recv returned without data";
    // shutdown makes the blocked receive end as if the peer had closed.
    pair.server->shutdown();
    ASSERT_EQ(receiving.wait_for(5s), std::future_status::ready) << "recv still blocked after shutdown";
    EXPECT_EQ(receiving.get().kind, "socketempty");

    // The peer sees the connection end too.
    char buffer[16];
    pair.client->set_timeout(3);
    // The client's own receive is bounded by three seconds and must also report socketempty.
    EXPECT_EQ(failure_of([&] { pair.client->recv(buffer, sizeof buffer); }).kind, "socketempty");
}

}  // namespace
