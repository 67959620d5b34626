// Keeping a file aside: the first free kept name, never over what holds one already.
#include "ui/files/kept.h"

#include <gtest/gtest.h>

#include "testing/testing.h"

namespace vantorell_ui::kept {
namespace {

namespace fs = std::filesystem;
using vantorell_testing::read_file;
using vantorell_testing::TempDir;
using vantorell_testing::write_file;

// Each case starts in a fresh folder with a damaged "ui.json" and some names already taken. Beyond
// the name chosen, it checks that the content moved along, that the old name is free again and
// that what was there before is unchanged.
TEST(KeepAside, TakesTheFirstFreeKeptNameAndLeavesEveryEarlierOneAsItWas) {
    struct Case {
        const char* name;
        std::vector<std::string> files;    // there before, each holding its own name
        std::vector<std::string> folders;  // there before
        std::string kept;
    };
    // The search starts from the plain ending each time, so with ".damaged" and ".damaged-3" taken
    // the gap at 2 is filled, and the numbers needn't follow the order of keeping.
    const Case cases[] = {
        {"nothing kept yet", {}, {}, "ui.json.damaged"},
        {"an earlier kept copy", {"ui.json.damaged"}, {}, "ui.json.damaged-2"},
        {"a folder of the kept name", {}, {"ui.json.damaged"}, "ui.json.damaged-2"},
        {"two earlier copies", {"ui.json.damaged", "ui.json.damaged-2"}, {}, "ui.json.damaged-3"},
        {"a gap is used", {"ui.json.damaged", "ui.json.damaged-3"}, {}, "ui.json.damaged-2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        write_file(dir / "ui.json", "damaged");
        // Each file holds its own name as content, so an overwritten or swapped copy shows up in
        // the check below.
        for (const auto& f : c.files) write_file(dir / f, f);
        // The subfolder makes the folder non-empty, and finding it afterwards shows that the
        // folder wasn't replaced.
        for (const auto& f : c.folders) fs::create_directories(dir / f / "inside");
        const auto kept = keep_aside(dir / "ui.json");
        ASSERT_TRUE(kept) << kept.error().text();
        EXPECT_EQ(*kept, dir / c.kept);
        EXPECT_EQ(read_file(*kept), "damaged");
        EXPECT_FALSE(fs::exists(dir / "ui.json"));
        for (const auto& f : c.files) EXPECT_EQ(read_file(dir / f), f);
        for (const auto& f : c.folders) EXPECT_TRUE(fs::is_directory(dir / f / "inside"));
    }
}

// A folder is moved whole, contents included, just as a file is.
TEST(KeepAside, MovesAFolderInTheWayAndSaysWhenNothingIsThere) {
    TempDir dir;
    fs::create_directories(dir / "set.json" / "inside");
    const auto kept = keep_aside(dir / "set.json");
    ASSERT_TRUE(kept) << kept.error().text();
    EXPECT_TRUE(fs::is_directory(dir / "set.json.damaged" / "inside"));

    // A missing source isn't a taken name, so the search stops at the first try and reports the
    // system's error with its number, 2.
    const auto missing = keep_aside(dir / "missing.json");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().text(),
              "could not keep " + (dir / "missing.json").string() + " aside: No such file or directory (os error 2)");
}

} // namespace
} // namespace vantorell_ui::kept
