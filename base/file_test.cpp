#include "base/file.h"

#include <sys/stat.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "testing/testing.h"

namespace vantorell_base {
namespace {

namespace fs = std::filesystem;
using vantorell_testing::read_file;
using vantorell_testing::TempDir;
using vantorell_testing::write_file;

unsigned mode_of(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

TEST(ReplaceFile, KeepsTheModeOfTheFileItReplaces) {
    TempDir dir;
    for (const unsigned mode : {0600u, 0640u, 0444u}) {
        const fs::path path = dir / ("file" + std::to_string(mode));
        write_file(path, "old");
        ASSERT_EQ(::chmod(path.c_str(), mode), 0);
        ASSERT_TRUE(replace_file(path, "new"));
        EXPECT_EQ(read_file(path), "new");
        EXPECT_EQ(mode_of(path), mode);
    }
    // A new file gets the usual mode under the umask.
    const mode_t mask = ::umask(022);
    ASSERT_TRUE(replace_file(dir / "fresh", "x"));
    ::umask(mask);
    EXPECT_EQ(mode_of(dir / "fresh"), 0644u);
}

TEST(ReplaceFile, ReplacesWhatALinkPointsTo) {
    // Links absolute and relative, through a chain, and one whose target does not exist yet: the
    // links stay links and the file they reach gets the content.
    TempDir dir;
    fs::create_directories(dir / "real");
    fs::create_directories(dir / "links");
    write_file(dir / "real/list.txt", "old");
    fs::create_symlink(dir / "real/list.txt", dir / "links/absolute");
    fs::create_symlink("../real/list.txt", dir / "links/relative");
    fs::create_symlink("relative", dir / "links/chain");
    fs::create_symlink("../real/later.txt", dir / "links/dangling");
    for (const char* name : {"absolute", "relative", "chain"}) {
        SCOPED_TRACE(name);
        const std::string content = std::string("through ") + name;
        ASSERT_TRUE(replace_file(dir / "links" / name, content));
        EXPECT_TRUE(fs::is_symlink(dir / "links" / name));
        EXPECT_EQ(read_file(dir / "real/list.txt"), content);
    }
    ASSERT_TRUE(replace_file(dir / "links/dangling", "made"));
    EXPECT_TRUE(fs::is_symlink(dir / "links/dangling"));
    EXPECT_EQ(read_file(dir / "real/later.txt"), "made");
    EXPECT_EQ(replacement_target(dir / "real/list.txt"), dir / "real/list.txt");
}

}  // namespace
}  // namespace vantorell_base
