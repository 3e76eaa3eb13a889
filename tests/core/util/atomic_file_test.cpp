#include "core/util/atomic_file.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <iterator>

#include "core/util/errors.hpp"
#include "support/fixtures.hpp"

namespace nordvella {
namespace {

namespace fs = std::filesystem;
using test::read_text;
using test::write_text;

size_t entries(const fs::path& dir) { return std::distance(fs::directory_iterator(dir), fs::directory_iterator()); }

using AtomicFile = test::InTempDir;

TEST_F(AtomicFile, ReplacesTheFileWholeAndOwnerOnly) {
    write_text("page.html", "old");
    fs::permissions("page.html", fs::perms::all);
    write_file_atomically("page.html", std::string("new\0bytes", 9));
    EXPECT_EQ(read_text("page.html"), std::string("new\0bytes", 9));
#ifndef _WIN32
    EXPECT_EQ(fs::status("page.html").permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
#endif
    EXPECT_EQ(entries("."), 1u);  // no temporary file left
}

TEST_F(AtomicFile, AFailureThrowsAndLeavesNoTemporaryFile) {
    fs::create_directories("out/taken");  // a folder where the file should go: the rename fails
    EXPECT_THROW(write_file_atomically("out/taken", "x"), Error);
    EXPECT_EQ(entries("out"), 1u);
    EXPECT_TRUE(fs::is_directory("out/taken"));
    EXPECT_THROW(write_file_atomically("missing/file", "x"), Error);  // the folder is not created
    EXPECT_FALSE(fs::exists("missing"));
}

TEST(AtomicTempName, RecognisesOnlyTheTemporaryNamesOfTheFile) {
    const struct {
        const char* name;
        bool temp;
    } cases[] = {
        {".a.jpg.1f.tmp", true},   {".a.jpg.0.tmp", true},    {"a.jpg", false},        {".a.jpg..tmp", false},
        {".a.jpg.xyz.tmp", false}, {".b.jpg.1f.tmp", false},  {"a.jpg.1f.tmp", false}, {".a.jpg.1f.tmp2", false},
        {".a.jpg.tmp", false},     {".a.jpgx.1f.tmp", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_atomic_temp_name(c.name, "a.jpg"), c.temp) << c.name;
}

}  // namespace
}  // namespace nordvella
