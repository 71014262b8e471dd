#pragma once
// The socket layer on POSIX sockets. Every raw socket call of the system lives
// in socket_posix.cpp; nothing here needs a system header.

#include "support/socket.h"

#include <string>

namespace zyl::net {
namespace details {

class socket_t final : public zyl::net::socket_t {
public:
    // Creates an unbound socket of the address's family.
    socket_t(const char* address, int port);
    // Takes over an open descriptor; no system call.
    socket_t(int handle, const char* address, int port);
    ~socket_t() override;
    socket_t(const socket_t&) = delete;
    socket_t& operator=(const socket_t&) = delete;

    std::unique_ptr<zyl::net::socket_t> accept() override;
    void connect() override;
    // A socket made for port 0 takes the port the kernel picked.
    void bind() override;
    void listen(int backlog) override;
    int send(const char* data, int size) override;
    int recv(char* buffer, int size) override;
    void close(bool skip_shutdown = false) override;
    void shutdown() override;
    void set_reuse_address(bool on) override;
    void set_no_delay(bool on) override;
    void set_blocking(bool blocking) override;
    void set_option(int option, const char* value, int length) override;
    void set_timeout(int seconds) override;
    const char* get_address() const override { return address.c_str(); }
    int get_port() const override { return port; }
    int get_error() override;
    int get_handle() const override { return handle; }

private:
    int handle = -1;
    std::string address;
    int port = 0;
    // AF_INET or AF_INET6 for a created socket, 0 for a wrapped one.
    int family = 0;
};

}  // namespace details

// The address text and port of a socket address made by make_sockaddr or
// filled by accept. An IPv4-mapped IPv6 address gives its IPv4 text, so peers
// compare the same whichever listener they came in on.
std::string sockaddr_text(const socket_address_t& address);
int sockaddr_port(const socket_address_t& address);

}  // namespace zyl::net
