/*
 * Tests a temporary-file byte buffer that keeps its data in a file with no directory entry under
 * the temporary directory. The fixture points TMPDIR at a fresh test directory, so every file the
 * buffer makes can be found there. The tests then check the order of reads, the file modes, the
 * random names, reads past the end, and the refusal to open an existing link.
 */
#include "server/file_buffer.h"

#include "test_support.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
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
        // Saves any earlier TMPDIR so that TearDown can put it back; if none was set, TearDown
        // unsets it instead.
        if (const char* old = std::getenv("TMPDIR")) saved = old;
        ::setenv("TMPDIR", dir.path().c_str(), 1);
    }
    void TearDown() override {
        if (saved)
            ::setenv("TMPDIR", saved->c_str(), 1);
        else
            ::unsetenv("TMPDIR");
    }
    // Counts the named entries in the test directory. A buffer that holds open a file with no name
    // adds nothing to this count.
    size_t names() const {
        size_t n = 0;
        for ([[maybe_unused]] const auto& entry : fs::directory_iterator(dir.path())) ++n;
        return n;
    }

    zyl::test::temp_dir_t dir;
    std::optional<std::string> saved;
};

TEST_F(file_buffer_test, reads_back_in_write_order_with_no_name_left_in_the_directory) {
    {
        file_buffer_t file;
        const std::string a(70000, 'a'), b = "bb", c(3, 'c');
        file.write(a.data(), static_cast<int>(a.size()));
        file.write(b.data(), static_cast<int>(b.size()));
        file.write(c.data(), static_cast<int>(c.size()));
        // The bytes live in the directory's file system, under no name.
        auto open = zyl::test::descriptors_into(dir.path());
        ASSERT_EQ(open.size(), 1u);
        // The file holds the three writes one after another: 70000 + 2 + 3 = 70005 bytes.
        EXPECT_EQ(fs::file_size(open.front()), a.size() + b.size() + c.size());
        EXPECT_EQ(names(), 0u);

        std::string out(a.size() + b.size() + c.size(), '\0');
        // The reads split the data at points that differ from the write boundaries: 65536 + 4465 =
        // 70001, and the last 4 bytes are the final "b" and "ccc".
        file.read(out.data(), 65536);
        file.read(out.data() + 65536, 4465);
        file.read(out.data() + 70001, 4);
        EXPECT_EQ(out, a + b + c);
    }
    // Once the buffer is destroyed, no descriptor into the directory remains open.
    EXPECT_TRUE(zyl::test::descriptors_into(dir.path()).empty());
    EXPECT_EQ(names(), 0u);
}

TEST_F(file_buffer_test, owner_only_files_and_fresh_names) {
    file_buffer_t one;
    file_buffer_t two;
    auto open = zyl::test::descriptors_into(dir.path());
    ASSERT_EQ(open.size(), 2u);
    for (const auto& link : open) {
        struct stat info{};
        ASSERT_EQ(::stat(link.c_str(), &info), 0) << link;
        // Only the permission bits are compared, and they must be read and write for the owner
        // alone.
        EXPECT_EQ(info.st_mode & 0777, 0600u) << link;
    }
    const auto name = file_buffer_t::make_path();
    EXPECT_NE(name, file_buffer_t::make_path());
    EXPECT_EQ(name.parent_path(), dir.path());
    // The name must be the fixed prefix followed by a random version-4 UUID in lowercase hex.
    EXPECT_TRUE(std::regex_match(name.filename().string(),
                                 std::regex("zyl-framework-transfer-data-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-"
                                            "[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
        << name;
}

TEST_F(file_buffer_test, reading_past_the_end_throws) {
    file_buffer_t file;
    file.write("12345", 5);
    char out[6];
    file.read(out, 2);
    // Five bytes were written and two read, so asking for four more goes past the end by one.
    EXPECT_THROW(file.read(out, 4), std::runtime_error);
}

// Where the file system has no unnamed files, a file is made under a fresh
// name and unlinked at once.
TEST_F(file_buffer_test, a_named_file_loses_its_name_as_it_is_made) {
    const fs::path path = file_buffer_t::make_path();
    file_buffer_t file(path);
    // The check uses symlink_status, so a dangling link left at the path would also fail it.
    EXPECT_FALSE(fs::exists(fs::symlink_status(path)));
    file.write("abc", 3);
    char out[3];
    file.read(out, 3);
    EXPECT_EQ(std::string(out, 3), "abc");
    EXPECT_EQ(zyl::test::descriptors_into(dir.path()).size(), 1u);
}

// A name that exists already, as a link to somebody else's file or as a
// dangling link, is refused; the link and its target stay untouched.
TEST_F(file_buffer_test, a_planted_link_is_not_followed) {
    const fs::path victim = dir / "victim";
    std::ofstream(victim) << "precious";
    const fs::path link = dir / "zyl-framework-transfer-data-planted";
    fs::create_symlink(victim, link);
    // The constructor must throw rather than open the file through the link; the victim's text is
    // then checked to be unchanged.
    EXPECT_THROW(file_buffer_t{link}, std::system_error);
    EXPECT_TRUE(fs::is_symlink(link));
    std::ifstream in(victim);
    std::string text;
    std::getline(in, text);
    EXPECT_EQ(text, "precious");

    const fs::path dangling = dir / "zyl-framework-transfer-data-dangling";
    fs::create_symlink(dir / "not-there", dangling);
    EXPECT_THROW(file_buffer_t{dangling}, std::system_error);
    // The dangling link's target must not be created by following the link.
    EXPECT_FALSE(fs::exists(dir / "not-there"));
    EXPECT_TRUE(fs::is_symlink(dangling));
}

}  // namespace
