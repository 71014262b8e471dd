/*
 * Creates scratch files that have no directory entry while in use, either directly with O_TMPFILE
 * or by creating a fresh name and unlinking it at once. The object owns the descriptor and closes
 * it on destruction or close(). It keeps a name only when that unlink failed, and remove_name
 * retries it. Writes go through write at the current offset; reads use pread, which leaves that
 * offset alone.
 */
#include "support/os/temp_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace zyl::os {

exclusive_file_t exclusive_file_t::unnamed(const std::filesystem::path& directory) {
    // O_EXCL here stops the unnamed file from ever being given a name with linkat, and the mode
    // makes it readable and writable by its owner only.
    int fd = ::open(directory.c_str(), O_TMPFILE | O_RDWR | O_EXCL | O_CLOEXEC, S_IRUSR | S_IWUSR);
    if (fd >= 0) return exclusive_file_t(fd);
    // errno is saved before the message string is built, because that work could change it.
    int code = errno;
    // Kernels without O_TMPFILE see a directory opened for writing.
    if (code == EOPNOTSUPP || code == EISDIR) code = static_cast<int>(std::errc::operation_not_supported);
    throw std::system_error(code, std::system_category(), "Can't create a file in " + directory.string());
}

exclusive_file_t exclusive_file_t::unlinked(const std::filesystem::path& path) {
    // O_EXCL refuses any existing name, a dangling link included, and
    // O_NOFOLLOW keeps a link planted between the check and the open out.
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, S_IRUSR | S_IWUSR);
    if (fd < 0) throw std::system_error(errno, std::system_category(), "Can't create the file " + path.string());
    // The file owns the descriptor before the unlink, and linked_name is set first so that a
    // failed unlink leaves the name recorded for name() and a later remove_name().
    exclusive_file_t file(fd);
    file.linked_name = path;
    file.remove_name();
    return file;
}

exclusive_file_t::exclusive_file_t(exclusive_file_t&& other) noexcept
    : handle(other.handle), linked_name(std::move(other.linked_name)) {
    // The moved-from object is left with -1 and no name, so its destructor neither closes nor
    // unlinks anything.
    other.handle = -1;
    other.linked_name.clear();
}

exclusive_file_t::~exclusive_file_t() { close(); }

bool exclusive_file_t::remove_name() noexcept {
    if (linked_name.empty()) return true;
    // ENOENT counts as success, since the name is already gone.
    if (::unlink(linked_name.c_str()) != 0 && errno != ENOENT) return false;
    linked_name.clear();
    return true;
}

void exclusive_file_t::append(const char* data, std::size_t size) {
    while (size > 0) {
        // write may take fewer bytes than asked; the loop advances by what it took and retries
        // after a signal.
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
        // pread reads at an explicit offset without moving the file offset, so later appends still
        // land at the end.
        ssize_t n = ::pread(handle, data + done, size - done, static_cast<off_t>(offset + done));
        if (n < 0) {
            if (errno == EINTR) continue;
            throw std::system_error(errno, std::system_category(), "Can't read the file");
        }
        // A zero result is end of file. For a 100-byte file, read_at(90, buf, 20) returns 10.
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
