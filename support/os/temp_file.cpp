#include "support/os/temp_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace zyl::os {

exclusive_file_t::exclusive_file_t(const std::filesystem::path& path) {
    // O_EXCL refuses any existing name, a dangling link included, and
    // O_NOFOLLOW keeps a link planted between the check and the open out.
    handle = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, S_IRUSR | S_IWUSR);
    if (handle < 0) throw std::system_error(errno, std::system_category(), "Can't create the file " + path.string());
}

exclusive_file_t::~exclusive_file_t() { close(); }

void exclusive_file_t::append(const char* data, std::size_t size) {
    while (size > 0) {
        ssize_t n = ::write(handle, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw std::system_error(errno, std::system_category(), "Can't write the file");
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
}

std::size_t exclusive_file_t::read_at(std::uint64_t offset, char* data, std::size_t size) {
    std::size_t done = 0;
    while (done < size) {
        ssize_t n = ::pread(handle, data + done, size - done, static_cast<off_t>(offset + done));
        if (n < 0) {
            if (errno == EINTR) continue;
            throw std::system_error(errno, std::system_category(), "Can't read the file");
        }
        if (n == 0) break;
        done += static_cast<std::size_t>(n);
    }
    return done;
}

void exclusive_file_t::close() noexcept {
    if (handle < 0) return;
    ::close(handle);
    handle = -1;
}

}  // namespace zyl::os
