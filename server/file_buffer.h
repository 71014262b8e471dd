#pragma once
// A request body or a buffered response rest that is too large for memory:
// a private file in the temporary directory, written by appending and read
// back from the start in order. The file never has a name while it is used
// (it is unlinked as it is made), so no end of the process, not even a
// SIGKILL, can leave it behind.

#include "support/os/temp_file.h"

#include <cstdint>
#include <filesystem>

namespace application {

class file_buffer_t {
public:
    // An unnamed file in the temporary directory; where the file system has
    // none, a fresh "zyl-framework-transfer-data-<uuid>" there, unlinked at
    // once.
    file_buffer_t();
    // A file made under the name, which must not exist yet in any form, and
    // unlinked at once.
    explicit file_buffer_t(const std::filesystem::path& path);
    // Closes the file; a name whose unlink failed is tried once more.
    ~file_buffer_t();
    file_buffer_t(const file_buffer_t&) = delete;
    file_buffer_t& operator=(const file_buffer_t&) = delete;

    // A new name on every call.
    static std::filesystem::path make_path();

    void write(const char* data, int count);
    // Exactly count bytes from where the last read stopped; throws when
    // fewer remain.
    void read(char* data, unsigned count);

private:
    std::uint64_t read_position = 0;
    zyl::os::exclusive_file_t file;
};

}  // namespace application
