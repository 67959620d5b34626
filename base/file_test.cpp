#include "base/file.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <fmt/format.h>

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


std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename());
    std::ranges::sort(names);
    return names;
}

TEST(Replacement, TheTargetChangesOnlyOnCommit) {
    TempDir dir;
    const fs::path target = dir / "set.mp3";
    write_file(target, "old");
    {
        // Dropped before commit: the sibling goes, the old file stays.
        auto replacement = Replacement::begin(target, {.mode = std::nullopt, .suffix = ".wav"});
        ASSERT_TRUE(replacement) << replacement.error().text();
        EXPECT_EQ(replacement->path().parent_path(), dir.path());
        EXPECT_TRUE(replacement->path().filename().native().ends_with(".tmp.wav")) << replacement->path();
        write_file(replacement->path(), "half");
    }
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"set.mp3"});
    EXPECT_EQ(read_file(target), "old");

    // A writer that opens the sibling by its name (as the audio writers do), then commit.
    auto replacement = Replacement::begin(target);
    ASSERT_TRUE(replacement) << replacement.error().text();
    write_file(replacement->path(), "new");
    EXPECT_EQ(read_file(target), "old");
    ASSERT_TRUE(replacement->commit());
    EXPECT_EQ(replacement->fd(), -1);
    EXPECT_EQ(read_file(target), "new");
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"set.mp3"});
    // A second commit is refused and changes nothing.
    EXPECT_FALSE(replacement->commit());
    EXPECT_EQ(read_file(target), "new");
}

TEST(Replacement, AFixedSiblingThatIsThereIsLeftAlone) {
    TempDir dir;
    const fs::path target = dir / "library.dunrif";
    write_file(target, "library");
    write_file(dir / "library.dunrif.partial", "another writer's");
    auto taken = Replacement::begin_at(target, dir / "library.dunrif.partial");
    ASSERT_FALSE(taken);
    EXPECT_EQ(taken.error().code(), EEXIST);
    EXPECT_EQ(read_file(dir / "library.dunrif.partial"), "another writer's");
    EXPECT_EQ(read_file(target), "library");

    // Nor is a link planted under the sibling's name followed.
    fs::remove(dir / "library.dunrif.partial");
    fs::create_symlink(dir / "elsewhere", dir / "library.dunrif.partial");
    EXPECT_FALSE(Replacement::begin_at(target, dir / "library.dunrif.partial"));
    EXPECT_FALSE(fs::exists(dir / "elsewhere"));
}

// Told not to follow links, the link itself is replaced and what it points to stays as it was.
TEST(Replacement, ALinkCanBeReplacedItself) {
    TempDir dir;
    write_file(dir / "outside", "theirs");
    fs::create_symlink(dir / "outside", dir / "package.deb");
    auto replacement = Replacement::begin(dir / "package.deb", {.mode = 0600u, .suffix = {}, .follow_links = false});
    ASSERT_TRUE(replacement) << replacement.error().text();
    EXPECT_EQ(replacement->target(), dir / "package.deb");
    write_file(replacement->path(), "ours");
    ASSERT_TRUE(replacement->commit());
    EXPECT_FALSE(fs::is_symlink(dir / "package.deb"));
    EXPECT_EQ(read_file(dir / "package.deb"), "ours");
    EXPECT_EQ(mode_of(dir / "package.deb"), 0600u);
    EXPECT_EQ(read_file(dir / "outside"), "theirs");
}

// Only a regular file is ever replaced: a device node, a FIFO, a socket or a folder, met by its
// own name or at the end of a link, is refused with a sentence that names it, stays what it was,
// and no sibling is left beside it.
TEST(Replacement, NothingButARegularFileIsReplaced) {
    TempDir dir;
    const auto kind = [](const fs::path& path) {
        struct stat info {};
        return ::lstat(path.c_str(), &info) == 0 ? info.st_mode & S_IFMT : 0u;
    };
    fs::create_directories(dir / "nodes");
    std::vector<std::pair<std::string, fs::path>> things = {{"a folder", dir / "nodes/folder"},
                                                             {"a FIFO", dir / "nodes/fifo"}};
    fs::create_directory(dir / "nodes/folder");
    ASSERT_EQ(::mkfifo((dir / "nodes/fifo").c_str(), 0600), 0);
    // A character device of our own (as /dev/null is), where the system lets us make one.
    if (::mknod((dir / "nodes/device").c_str(), S_IFCHR | 0600, ::makedev(1, 3)) == 0) {
        things.emplace_back("a character device", dir / "nodes/device");
    }
    const auto before = names_in(dir / "nodes");
    for (const auto& [what, path] : things) {
        const auto was = kind(path);
        const fs::path link = dir / ("link to " + what);
        fs::create_symlink(path, link);
        const fs::path chain = dir / ("chain to " + what);
        fs::create_symlink(link.filename(), chain);
        for (const fs::path& asked : {path, link, chain}) {
            SCOPED_TRACE(asked);
            const auto written = replace_file(asked, "list");
            ASSERT_FALSE(written);
            EXPECT_EQ(written.error().text(),
                      asked == path ? fmt::format("{} is not a regular file, so it was not replaced", path.string())
                                    : fmt::format("{} is a link to {}, which is not a regular file, so it was not replaced",
                                                  asked.string(), path.string()));
            EXPECT_EQ(kind(path), was);
            EXPECT_FALSE(Replacement::begin(asked, {.mode = 0600u, .suffix = ".wav"}));
            EXPECT_FALSE(Replacement::begin_at(asked, dir / "nodes/partial"));
        }
        EXPECT_TRUE(fs::is_symlink(link));
    }
    EXPECT_EQ(names_in(dir / "nodes"), before);

    // A link to /dev/null is refused by the same sentence, before anything is made in /dev. Tried
    // only where /dev is closed to us: a fault here must never be able to replace a system device.
    if (::geteuid() != 0 && ::access("/dev", W_OK) != 0) {
        fs::create_symlink("/dev/null", dir / "sink");
        const auto written = replace_file(dir / "sink", "list");
        ASSERT_FALSE(written);
        EXPECT_EQ(written.error().text(), fmt::format("{} is a link to /dev/null, which is not a regular file, so it was not replaced",
                                                      (dir / "sink").string()));
        EXPECT_EQ(kind("/dev/null"), static_cast<unsigned>(S_IFCHR));
    }

    // Something put in the file's place while it was being written is not replaced either.
    const fs::path target = dir / "set.json";
    write_file(target, "old");
    fs::path sibling;
    {
        auto replacement = Replacement::begin(target);
        ASSERT_TRUE(replacement) << replacement.error().text();
        sibling = replacement->path();
        write_file(sibling, "new");
        fs::remove(target);
        ASSERT_EQ(::mkfifo(target.c_str(), 0600), 0);
        const auto committed = replacement->commit();
        ASSERT_FALSE(committed);
        EXPECT_EQ(committed.error().text(), fmt::format("{} is not a regular file, so it was not replaced", target.string()));
    }
    EXPECT_EQ(kind(target), static_cast<unsigned>(S_IFIFO));
    EXPECT_FALSE(fs::exists(sibling));
}

TEST(Replacement, TheSiblingIsNeverMoreOpenThanTheFinishedFile) {
    // Whatever the umask lets through, a private file's content is never readable by others,
    // not even while it is being written.
    TempDir dir;
    const mode_t mask = ::umask(0);
    struct Case {
        const char* name;
        std::optional<unsigned> given;
        unsigned old_mode;
        unsigned while_writing;
        unsigned finished;
    };
    const Case cases[] = {
        {"private, given", 0600u, 0644u, 0600u, 0600u},
        {"kept from a private file", std::nullopt, 0600u, 0600u, 0600u},
        {"kept from a read-only file", std::nullopt, 0444u, 0644u, 0444u},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path target = dir / c.name;
        write_file(target, "old");
        ASSERT_EQ(::chmod(target.c_str(), c.old_mode), 0);
        auto replacement = Replacement::begin(target, {.mode = c.given, .suffix = {}});
        ASSERT_TRUE(replacement) << replacement.error().text();
        EXPECT_EQ(mode_of(replacement->path()), c.while_writing);
        ASSERT_TRUE(replacement->commit());
        EXPECT_EQ(mode_of(target), c.finished);
    }
    ::umask(mask);
}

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
        write_file(path, text);
        const auto read = read_capped(path, c.cap);
        ASSERT_EQ(read.has_value(), c.ok) << c.bytes;
        if (c.ok) {
            EXPECT_EQ(*read, text);
        } else {
            EXPECT_EQ(read.error().text(), "could not read " + path.string() + ": it holds more than 0 MiB");
        }
    }
    // /proc states a size of 0 for a file that holds text: it is read as it comes.
    const auto status = read_capped("/proc/self/status");
    ASSERT_TRUE(status) << status.error().text();
    EXPECT_TRUE(status->starts_with("Name:")) << *status;
}

// Whatever stands under the name instead of a file is refused at once, by name: nothing waits
// for a FIFO's writer or reads an endless device.
TEST(ReadCapped, OnlyRegularFilesAreReadAndTheErrorNamesTheFile) {
    TempDir dir;
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    fs::create_symlink("/dev/zero", dir / "zero");
    fs::create_symlink(dir / "fifo", dir / "to-fifo");
    fs::create_directory(dir / "folder");
    for (const char* name : {"fifo", "zero", "to-fifo", "folder"}) {
        const auto read = read_capped(dir / name);
        ASSERT_FALSE(read) << name;
        EXPECT_EQ(read.error().text(), fmt::format("could not read {}: it is not a regular file", (dir / name).string()));
    }
    const auto missing = read_capped(dir / "missing");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().code(), ENOENT);
    EXPECT_EQ(missing.error().text(),
              fmt::format("could not read {}: {}", (dir / "missing").string(), IoError::from_errno(ENOENT).text()));
}

}  // namespace
}  // namespace vantorell_base
