// Which file the next take goes to, and the free names beside an older take.
#include "ui/files/paths.h"

#include <gtest/gtest.h>

#include "testing/testing.h"

namespace vantorell_ui::paths {
namespace {

namespace fs = std::filesystem;
using vantorell_testing::TempDir;

struct Case {
    const char* save_to;
    const char* raw;
    const char* expected;  // "@" stands for the output folder, "~" for the home folder
};

// The loop writes no files, so each folder case gets the plain "set" name and the cases cannot
// affect each other.
TEST(TakePath, FollowsTheSaveToText) {
    TempDir dir;
    const fs::path out = dir / "out";
    const fs::path home = dir / "home";
    // "gigs" has to exist for its case, while "new-folder" is never made, so there the slash alone
    // decides.
    fs::create_directories(out / "gigs");
    fs::create_directories(home);
    const auto expand = [&](std::string text) {
        // Skips the mark and its slash: "@/friday.flac" becomes "friday.flac" under the output
        // folder. Other text is compared unchanged.
        if (text.starts_with("@")) return (out / text.substr(2)).string();
        if (text.starts_with("~")) return (home / text.substr(2)).string();
        return text;
    };
    const Case cases[] = {
        {"  /Music/set-4 ", "flac", "/Music/set-4.flac"},
        {"/Music/set.AIF", "flac", "/Music/set.AIF"},
        {"/Music/notes.txt", "aiff", "/Music/notes.aiff"},
        {"/Music/set.mp3", "wav", "/Music/set.mp3"},
        {"/Music/set", "mp3", "/Music/set.wav"},
        {"/Music/set", "nonsense", "/Music/set.wav"},
        {"", "wav", ""},
        {"   ", "wav", ""},
        {"~/sets/friday", "wav", "~/sets/friday.wav"},
        {"friday.flac", "wav", "@/friday.flac"},
        {"gigs", "aiff", "@/gigs/set.aiff"},          // an existing folder
        {"new-folder/", "wav", "@/new-folder/set.wav"},  // a folder by its slash
        {"~", "flac", "~/set.flac"},
        {"~/", "wav", "~/set.wav"},
    };
    for (const Case& c : cases) {
        // The input is quoted in the message so that a blank one can be seen.
        EXPECT_EQ(take_path(c.save_to, c.raw, out, home).string(), expand(c.expected)) << '"' << c.save_to << '"';
    }
}

TEST(TakePath, AFolderGivesItsFirstFreeSetName) {
    TempDir dir;
    vantorell_testing::write_file(dir / "set.wav", "x");
    vantorell_testing::write_file(dir / "set-2.wav", "x");
    // The text is absolute, so neither the output folder nor the home folder plays a part and both
    // may be missing.
    EXPECT_EQ(take_path(dir.path().string() + "/", "wav", "/elsewhere", "/home"), dir / "set-3.wav");
}

TEST(NextFree, CountsOnFromTheNumberTheNameEndsIn) {
    TempDir dir;
    EXPECT_EQ(next_free(dir / "set.wav"), dir / "set.wav");
    vantorell_testing::write_file(dir / "set.wav", "x");
    EXPECT_EQ(next_free(dir / "set.wav"), dir / "set-2.wav");
    vantorell_testing::write_file(dir / "set-4.wav", "x");
    // Counting goes up from 4 although set-3.wav is free: gaps below the number are not filled.
    EXPECT_EQ(next_free(dir / "set-4.wav"), dir / "set-5.wav");
    vantorell_testing::write_file(dir / "gig-01.flac", "x");
    // "-01" is not taken as a counter, so the name gets a new suffix instead of becoming gig-02.
    EXPECT_EQ(next_free(dir / "gig-01.flac"), dir / "gig-01-2.flac");
    // A dangling link is a name in use too.
    fs::create_symlink(dir / "gone.wav", dir / "link.wav");
    // The link's target is never created, so a check that followed the link would find nothing
    // there.
    EXPECT_TRUE(taken(dir / "link.wav"));
    EXPECT_EQ(next_free(dir / "link.wav"), dir / "link-2.wav");
}

} // namespace
} // namespace vantorell_ui::paths
