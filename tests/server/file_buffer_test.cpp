#include "server/file_buffer.h"

#include "test_support.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <system_error>

namespace {

namespace fs = std::filesystem;
using application::file_buffer_t;

// Points the temporary directory at a fresh test folder for the test's life.
class file_buffer_test : public testing::Test {
protected:
    void SetUp() override {
        if (const char* old = std::getenv("TMPDIR")) saved = old;
        ::setenv("TMPDIR", dir.path().c_str(), 1);
    }
    void TearDown() override {
        if (saved)
            ::setenv("TMPDIR", saved->c_str(), 1);
        else
            ::unsetenv("TMPDIR");
    }
    size_t files() const {
        size_t n = 0;
        for ([[maybe_unused]] const auto& entry : fs::directory_iterator(dir.path())) ++n;
        return n;
    }

    zyl::test::temp_dir_t dir;
    std::optional<std::string> saved;
};

TEST_F(file_buffer_test, reads_back_in_write_order_then_removes_the_file) {
    fs::path path;
    {
        file_buffer_t file;
        path = file.get_path();
        EXPECT_EQ(path.parent_path(), dir.path());
        EXPECT_TRUE(std::regex_match(path.filename().string(),
                                     std::regex("zyl-framework-transfer-data-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-"
                                                "[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
            << path;
        const std::string a(70000, 'a'), b = "bb", c(3, 'c');
        file.write(a.data(), static_cast<int>(a.size()));
        file.write(b.data(), static_cast<int>(b.size()));
        file.write(c.data(), static_cast<int>(c.size()));
        EXPECT_EQ(fs::file_size(path), a.size() + b.size() + c.size());

        std::string out(a.size() + b.size() + c.size(), '\0');
        file.read(out.data(), 65536);
        file.read(out.data() + 65536, 4465);
        file.read(out.data() + 70001, 4);
        EXPECT_EQ(out, a + b + c);
    }
    EXPECT_FALSE(fs::exists(path));
    EXPECT_EQ(files(), 0u);
}

TEST_F(file_buffer_test, owner_only_and_unique_names) {
    file_buffer_t one;
    file_buffer_t two;
    EXPECT_NE(one.get_path(), two.get_path());
    EXPECT_NE(file_buffer_t::make_path(), file_buffer_t::make_path());
    EXPECT_EQ(fs::status(one.get_path()).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(files(), 2u);
}

TEST_F(file_buffer_test, reading_past_the_end_throws_and_the_file_is_still_removed) {
    fs::path path;
    {
        file_buffer_t file;
        path = file.get_path();
        file.write("12345", 5);
        char out[6];
        file.read(out, 2);
        EXPECT_THROW(file.read(out, 4), std::runtime_error);
    }
    EXPECT_FALSE(fs::exists(path));
}

TEST_F(file_buffer_test, a_file_removed_by_somebody_else_is_no_error) {
    zyl::test::log_capture_t log(1);
    {
        file_buffer_t file;
        fs::remove(file.get_path());
    }
    EXPECT_FALSE(log.contains("ERROR REMOVE FILE TEMP FILE"));
}

TEST_F(file_buffer_test, a_failed_removal_is_logged) {
    zyl::test::log_capture_t log(1);
    fs::path path;
    {
        file_buffer_t file;
        path = file.get_path();
        // A directory in the file's place cannot be removed by a plain remove.
        fs::remove(path);
        fs::create_directory(path);
        std::ofstream(path / "inside") << "x";
    }
    EXPECT_TRUE(log.contains("ERROR REMOVE FILE TEMP FILE " + path.string()));
    fs::remove_all(path);
}

// A name that exists already, as a link to somebody else's file or as a
// dangling link, is refused; the link and its target stay untouched.
TEST_F(file_buffer_test, a_planted_link_is_not_followed) {
    const fs::path victim = dir / "victim";
    std::ofstream(victim) << "precious";
    const fs::path link = dir / "zyl-framework-transfer-data-planted";
    fs::create_symlink(victim, link);
    EXPECT_THROW(file_buffer_t{link}, std::system_error);
    EXPECT_TRUE(fs::is_symlink(link));
    std::ifstream in(victim);
    std::string text;
    std::getline(in, text);
    EXPECT_EQ(text, "precious");

    const fs::path dangling = dir / "zyl-framework-transfer-data-dangling";
    fs::create_symlink(dir / "not-there", dangling);
    EXPECT_THROW(file_buffer_t{dangling}, std::system_error);
    EXPECT_FALSE(fs::exists(dir / "not-there"));
    EXPECT_TRUE(fs::is_symlink(dangling));
}

}  // namespace
