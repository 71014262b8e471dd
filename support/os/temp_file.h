#pragma once
// A private scratch file: created new for this process alone (never an
// existing file, never through a symbolic link), readable and writable by
// its owner only.

#include <cstddef>
#include <cstdint>
#include <filesystem>

namespace zyl::os {

class exclusive_file_t {
public:
    // Throws std::system_error when the name exists in any form (a link
    // included) or the file cannot be created.
    explicit exclusive_file_t(const std::filesystem::path& path);
    ~exclusive_file_t();
    exclusive_file_t(const exclusive_file_t&) = delete;
    exclusive_file_t& operator=(const exclusive_file_t&) = delete;

    // Writes all bytes at the end of what was written so far.
    void append(const char* data, std::size_t size);
    // Up to size bytes from offset; fewer only at the end of the file.
    std::size_t read_at(std::uint64_t offset, char* data, std::size_t size);
    void close() noexcept;

private:
    int handle = -1;
};

}  // namespace zyl::os
