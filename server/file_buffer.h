#pragma once
// A request body or a buffered response rest that is too large for memory:
// a private file in the temporary directory, written by appending, read back
// from the start in order, and removed when the object goes away.

#include "support/os/temp_file.h"

#include <cstdint>
#include <filesystem>

namespace application {

class file_buffer_t {
public:
    // A fresh "zyl-framework-transfer-data-<uuid>" in the temporary directory.
    file_buffer_t();
    // A file at the given path, which must not exist yet in any form.
    explicit file_buffer_t(std::filesystem::path path);
    ~file_buffer_t();
    file_buffer_t(const file_buffer_t&) = delete;
    file_buffer_t& operator=(const file_buffer_t&) = delete;

    // A new name on every call.
    static std::filesystem::path make_path();

    void write(const char* data, int count);
    // Exactly count bytes from where the last read stopped; throws when
    // fewer remain.
    void read(char* data, unsigned count);

    const std::filesystem::path& get_path() const { return path; }

private:
    std::filesystem::path path;
    std::uint64_t read_position = 0;
    zyl::os::exclusive_file_t file;
};

}  // namespace application
