#pragma once
// A private scratch file that has no name while it is used: readable and
// writable by its owner only, gone with its descriptor, so nothing is left
// in the directory however the process ends.

#include <cstddef>
#include <cstdint>
#include <filesystem>

namespace zyl::os {

class exclusive_file_t {
public:
    // A file without a name in the directory (O_TMPFILE). Throws
    // std::system_error; its code is std::errc::operation_not_supported when
    // the directory's file system cannot make such files.
    static exclusive_file_t unnamed(const std::filesystem::path& directory);
    // A file created under the name, which must not exist in any form (a link
    // included, and no link is ever followed), and unlinked at once. Throws
    // std::system_error when it cannot be created. An unlink that fails leaves
    // the name to remove_name().
    static exclusive_file_t unlinked(const std::filesystem::path& path);

    exclusive_file_t(exclusive_file_t&& other) noexcept;
    exclusive_file_t& operator=(exclusive_file_t&&) = delete;
    exclusive_file_t(const exclusive_file_t&) = delete;
    exclusive_file_t& operator=(const exclusive_file_t&) = delete;
    ~exclusive_file_t();

    // Writes all bytes at the end of what was written so far.
    void append(const char* data, std::size_t size);
    // Up to size bytes from offset; fewer only at the end of the file.
    std::size_t read_at(std::uint64_t offset, char* data, std::size_t size);
    void close() noexcept;

    // The name the file still has (only when its unlink failed); empty once
    // it has none.
    const std::filesystem::path& name() const { return linked_name; }
    // Tries the unlink again; false when the name is still there.
    bool remove_name() noexcept;

private:
    explicit exclusive_file_t(int handle) : handle(handle) {}

    int handle = -1;
    std::filesystem::path linked_name;
};

}  // namespace zyl::os
