// Reading a file whole under a cap: regular files read into room for their stated size, files
// that state none (devices, /proc) read as they grow, and the cap holds for both.
#include <gtest/gtest.h>

#include <string>

#include "library/read_whole.h"
#include "testing/testing.h"

namespace vantorell_library {
namespace {

using vantorell_testing::TempDir;

TEST(ReadCapped, ReadsWholeFilesUpToTheCap) {
    TempDir dir;
    struct Case {
        std::size_t bytes;
        std::size_t cap;
        bool ok;
    };
    for (const Case c : {Case{0, 16, true}, Case{16, 16, true}, Case{17, 16, false}, Case{200'003, 1 << 20, true}}) {
        std::string text(c.bytes, '\0');
        for (std::size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>('a' + i % 26);
        const auto path = dir.path() / "file";
        vantorell_testing::write_file(path, text);
        const auto read = read_capped(path, c.cap);
        ASSERT_EQ(read.has_value(), c.ok) << c.bytes;
        if (c.ok) {
            EXPECT_EQ(*read, text);
        } else {
            EXPECT_EQ(read.error().text(), "it holds more than 0 MiB");
        }
    }
}

TEST(ReadCapped, FilesThatStateNoSizeAreReadAsTheyComeAndCapped) {
    // /proc states a size of 0 for a file that holds text.
    const auto status = read_capped("/proc/self/status");
    ASSERT_TRUE(status) << status.error().text();
    EXPECT_TRUE(status->starts_with("Name:")) << *status;
    // An endless device stops at the cap.
    const auto zero = read_capped("/dev/zero", std::size_t{1} << 20);
    ASSERT_FALSE(zero);
    EXPECT_EQ(zero.error().text(), "it holds more than 1 MiB");
    // A folder opens but cannot be read.
    TempDir dir;
    EXPECT_FALSE(read_capped(dir.path()));
    EXPECT_FALSE(read_capped(dir.path() / "missing"));
}

}  // namespace
}  // namespace vantorell_library
