/*
 * Moves the calling thread into a new network namespace and can bring its loopback up or down. The
 * thread can be returned to its previous namespace later. enter keeps a descriptor of the thread's
 * current namespace before unsharing. The destructor uses it with setns to go back, and the move
 * constructor hands that duty to a single owner.
 */
#include "private_network.h"

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

namespace zyl::test {

std::optional<private_network_t> private_network_t::enter(std::string& why) {
    // Opened before unshare, because afterwards /proc/self/ns/net would name the new namespace.
    const int previous = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    if (previous < 0) {
        why = std::string("cannot open /proc/self/ns/net: ") + std::strerror(errno);
        return std::nullopt;
    }
    if (::unshare(CLONE_NEWNET) != 0) {
        why = std::string("unshare(CLONE_NEWNET): ") + std::strerror(errno);
        ::close(previous);
        return std::nullopt;
    }
    // Built before set_loopback, so that on failure the destructor still returns the thread to its
    // old namespace and closes the descriptor.
    private_network_t network(previous);
    try {
        network.set_loopback(true);
    } catch (const std::exception& e) {
        why = e.what();
        return std::nullopt;
    }
    return network;
}

private_network_t::private_network_t(private_network_t&& other) noexcept : previous(other.previous) {
    // -1 makes the moved-from destructor do nothing, so the namespace is restored only once.
    other.previous = -1;
}

private_network_t::~private_network_t() {
    if (previous < 0) return;
    ::setns(previous, CLONE_NEWNET);
    ::close(previous);
}

void private_network_t::set_loopback(bool up) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::system_error(errno, std::system_category(), "socket");
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    // The current flags are read first so that only IFF_UP changes and the other interface flags
    // are written back unchanged.
    int result = ::ioctl(fd, SIOCGIFFLAGS, &request);
    if (result == 0) {
        if (up)
            request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
        else
            request.ifr_flags = static_cast<short>(request.ifr_flags & ~IFF_UP);
        result = ::ioctl(fd, SIOCSIFFLAGS, &request);
    }
    // errno is saved before close, which could overwrite it.
    const int error = errno;
    ::close(fd);
    if (result != 0) throw std::system_error(error, std::system_category(), up ? "loopback up" : "loopback down");
}

}  // namespace zyl::test
