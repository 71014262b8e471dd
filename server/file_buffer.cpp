/*
 * Backs each buffer with an exclusive temporary file that has no name while in use. make_file asks
 * for an unnamed file in the temporary directory. Only when the file system reports that as
 * unsupported does it make a uniquely named file and unlink it at once. Writes append, and reads
 * move a separate position forward from zero, so data comes back in the order written.
 */
#include "server/file_buffer.h"

#include "support/logger.h"

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include <stdexcept>
#include <system_error>

namespace application {

namespace {

zyl::os::exclusive_file_t named_file(const std::filesystem::path& path) {
    auto file = zyl::os::exclusive_file_t::unlinked(path);
    // A name that is still set means the unlink failed; the destructor tries to remove it again.
    if (!file.name().empty()) g_err << "ERROR REMOVE FILE TEMP FILE " << path.string();
    return file;
}

zyl::os::exclusive_file_t make_file() {
    try {
        return zyl::os::exclusive_file_t::unnamed(std::filesystem::temp_directory_path());
    } catch (const std::system_error& e) {
        // Any other error propagates from the constructor.
        if (e.code() != std::errc::operation_not_supported) throw;
    }
    return named_file(file_buffer_t::make_path());
}

}  // namespace

std::filesystem::path file_buffer_t::make_path() {
    boost::uuids::random_generator generate;
    return std::filesystem::temp_directory_path() /
           ("zyl-framework-transfer-data-" + boost::uuids::to_string(generate()));
}

file_buffer_t::file_buffer_t() : file(make_file()) {}

file_buffer_t::file_buffer_t(const std::filesystem::path& path) : file(named_file(path)) {}

file_buffer_t::~file_buffer_t() {
    file.close();
    const auto name = file.name();
    if (!file.remove_name()) g_err << "ERROR REMOVE FILE TEMP FILE " << name.string();
}

void file_buffer_t::write(const char* data, int count) {
    // Rejected before the conversion to size_t, which would turn -1 into a huge size.
    if (count < 0) throw std::invalid_argument("Negative write size for the temporary file");
    file.append(data, static_cast<std::size_t>(count));
}

void file_buffer_t::read(char* data, unsigned count) {
    // A short read throws and leaves read_position where it was.
    if (file.read_at(read_position, data, count) != count)
        throw std::runtime_error("Unexpected end of the temporary file");
    read_position += count;
}

}  // namespace application
