#include "server/file_buffer.h"

#include "support/logger.h"

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include <stdexcept>
#include <system_error>

namespace application {

std::filesystem::path file_buffer_t::make_path() {
    boost::uuids::random_generator generate;
    return std::filesystem::temp_directory_path() /
           ("zyl-framework-transfer-data-" + boost::uuids::to_string(generate()));
}

file_buffer_t::file_buffer_t() : file_buffer_t(make_path()) {}

file_buffer_t::file_buffer_t(std::filesystem::path where) : path(std::move(where)), file(path) {}

file_buffer_t::~file_buffer_t() {
    file.close();
    std::error_code error;
    std::filesystem::remove(path, error);
    if (error) g_err << "ERROR REMOVE FILE TEMP FILE " << path.string();
}

void file_buffer_t::write(const char* data, int count) {
    if (count < 0) throw std::invalid_argument("Negative write size for the temporary file");
    file.append(data, static_cast<std::size_t>(count));
}

void file_buffer_t::read(char* data, unsigned count) {
    if (file.read_at(read_position, data, count) != count)
        throw std::runtime_error("Unexpected end of the temporary file " + path.string());
    read_position += count;
}

}  // namespace application
