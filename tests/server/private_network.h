#pragma once
// A network of the test's own (a private network namespace) in which the
// loopback can be set down and up: links on it then go silent without any
// reset, as when a host vanishes or its network is cut. The namespace is
// the calling thread's; the processes and threads it starts afterwards share
// it. Needs root (CI runs as root).

#include <optional>
#include <string>

namespace zyl::test {

class private_network_t {
public:
    // The namespace entered, loopback up; nothing when it cannot be made,
    // with the reason in `why`.
    static std::optional<private_network_t> enter(std::string& why);
    // Back to the network the thread had.
    ~private_network_t();
    private_network_t(private_network_t&& other) noexcept;
    private_network_t(const private_network_t&) = delete;
    private_network_t& operator=(const private_network_t&) = delete;
    private_network_t& operator=(private_network_t&&) = delete;

    // Throws std::system_error.
    void set_loopback(bool up);

private:
    explicit private_network_t(int previous) : previous(previous) {}
    int previous = -1;
};

}  // namespace zyl::test
