/*
 * Tests how the library path is chosen and how opening it succeeds or fails. The path tests set
 * environment variables through a guard that puts the old values back, and work on a temporary
 * home folder or on made-up paths that need not exist. The opening tests save a small index, read
 * it back, and then try a missing path and a folder. The view is held to the same error texts as
 * the loading function.
 */
#include "library/location.h"

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/testing.h"

namespace vantorell_library {
namespace {

// Sets the environment variables of one case and restores them afterwards.
class Environment {
public:
    // The old value is copied because a later setenv may invalidate what getenv returned; a
    // variable that was unset is saved as nullopt. The name is kept as a bare pointer, so it must
    // outlive this object, as string literals do.
    void set(const char* name, std::optional<std::string> value) {
        const char* old = std::getenv(name);
        saved_.push_back({name, old ? std::optional<std::string>(old) : std::nullopt});
        apply(name, value);
    }
    ~Environment() {
        // Undone newest first, so a variable set twice ends at its first saved value. If
        // USERPROFILE was X, then "/profile", then unset, the saved values are X and "/profile";
        // restoring them in the order saved would leave "/profile" behind.
        for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) apply(it->first, it->second);
    }

private:
    static void apply(const char* name, const std::optional<std::string>& value) {
        if (value) {
            // The 1 asks setenv to overwrite a value already there; with 0 the old one would stay.
            setenv(name, value->c_str(), 1);
        } else {
            unsetenv(name);
        }
    }
    std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
};

TEST(DefaultLibraryPath, Rules) {
    vantorell_testing::TempDir home;
    const auto primary = home.path() / ".vantorell" / "library.vantorell";
    const auto legacy = home.path() / ".dunrif" / "library.dunrif";
    struct Case {
        const char* name;
        std::optional<std::string> vantorell, dunrif;
        bool primary_exists, legacy_exists;
        std::filesystem::path expected;
    };
    // In the first row both variables and both files are present, so it fixes the whole order of
    // precedence. The byte 0xFF occurs in no valid UTF-8, and "rel/lib" shows that a relative path
    // comes back as given, not joined to the home folder.
    const Case cases[] = {
        {"vantorell variable wins", "/a/lib", "/b/lib", true, true, "/a/lib"},
        {"empty vantorell variable is skipped", "", "/b/lib", false, false, "/b/lib"},
        {"not valid UTF-8 is skipped", "/a/\xff", "rel/lib", false, false, "rel/lib"},
        {"primary before legacy", std::nullopt, std::nullopt, true, true, primary},
        {"only legacy present", std::nullopt, "", false, true, legacy},
        {"neither present", std::nullopt, std::nullopt, false, false, primary},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one home folder, so files left by an earlier row would otherwise decide
        // a later one.
        std::filesystem::remove_all(home.path() / ".vantorell");
        std::filesystem::remove_all(home.path() / ".dunrif");
        // An empty file is enough, as choosing the path reads metadata and never the contents.
        if (c.primary_exists) vantorell_testing::must("mkdir -p " + vantorell_testing::quote(primary.parent_path()) + " && touch " + vantorell_testing::quote(primary));
        if (c.legacy_exists) vantorell_testing::must("mkdir -p " + vantorell_testing::quote(legacy.parent_path()) + " && touch " + vantorell_testing::quote(legacy));
        // Declared inside the loop, so each case's variables are restored before the next case
        // sets its own.
        Environment env;
        env.set("HOME", home.path().string());
        env.set("VANTORELL_LIBRARY", c.vantorell);
        env.set("DUNRIF_LIBRARY", c.dunrif);
        EXPECT_EQ(default_library_path(), c.expected);
    }
}

TEST(DefaultLibraryPath, HomeFallbacks) {
    Environment env;
    env.set("VANTORELL_LIBRARY", std::nullopt);
    env.set("DUNRIF_LIBRARY", std::nullopt);
    // Set but empty, so user_home must pass over it to reach USERPROFILE.
    env.set("HOME", "");
    env.set("USERPROFILE", "/profile");
    EXPECT_EQ(default_library_path(), std::filesystem::path("/profile/.vantorell/library.vantorell"));
    env.set("USERPROFILE", std::nullopt);
    // HOME is still empty and USERPROFILE is now unset, which leaves "." as the home folder.
    EXPECT_EQ(default_library_path(), std::filesystem::path("./.vantorell/library.vantorell"));
    // The home folder's bytes are taken as they are, valid text or not.
    env.set("HOME", "/h\xff");
    // The same byte that rules out a library variable is kept here, since user_home makes no UTF-8
    // check.
    EXPECT_EQ(user_home(), std::filesystem::path("/h\xff"));
    EXPECT_EQ(default_library_path(), std::filesystem::path("/h\xff/.vantorell/library.vantorell"));
}

TEST(OpenIndex, MissingLibraryAsksForIndexing) {
    vantorell_testing::TempDir dir;
    // The parent folder is missing too, which counts as an absent library just as a missing file
    // does.
    const auto path = dir.path() / "nothing" / "library.vantorell";
    auto index = open_index(path);
    ASSERT_FALSE(index.has_value());
    ASSERT_NE(index.error().get<LibraryError::Message>(), nullptr);
    EXPECT_EQ(index.error().text(), "no library at " + path.string() + " — index a folder of your music first");
    EXPECT_EQ(index.error().cause(), nullptr);
}

TEST(OpenIndex, LoadsOrPassesTheFingerprintErrorOn) {
    vantorell_testing::TempDir dir;
    vantorell_fingerprint::Index saved;
    vantorell_fingerprint::Track track;
    track.id = 7;
    track.path = "/music/a.flac";
    track.title = "a";
    // The track goes in without fingerprints, as this test compares only the tracks.
    saved.insert(track, {});
    ASSERT_TRUE(saved.save(dir / "library.vantorell").has_value());
    auto index = open_index(dir / "library.vantorell");
    ASSERT_TRUE(index.has_value()) << index.error().text();
    EXPECT_EQ(index->tracks(), saved.tracks());

    // A folder in the library's place: refused by name, with nothing added by the wrapping.
    auto folder = open_index(dir.path());
    // The folder exists, so it gets past the existence check and the refusal comes from
    // Index::load.
    ASSERT_FALSE(folder.has_value());
    ASSERT_NE(folder.error().get<vantorell_fingerprint::FingerprintError>(), nullptr);
    const std::string refused =
        "library index: " + dir.path().string() + " is not a regular file, so it was not read as a library";
    EXPECT_EQ(folder.error().text(), refused);
    EXPECT_EQ(vantorell_base::chain_text(folder.error()), refused);
}

// The read-only opening answers and fails as the loading one does.
TEST(OpenView, OpensAndFailsAsOpenIndex) {
    vantorell_testing::TempDir dir;
    vantorell_fingerprint::Index saved;
    vantorell_fingerprint::Track track;
    track.id = 7;
    track.path = "/music/a.flac";
    // One fingerprint, so the count read through the view below must be 1.
    saved.insert(track, std::vector<vantorell_fingerprint::Fingerprint>{{5, 10, 1, 2}});
    ASSERT_TRUE(saved.save(dir / "library.vantorell").has_value());
    auto view = open_view(dir / "library.vantorell");
    ASSERT_TRUE(view.has_value()) << view.error().text();
    EXPECT_EQ(view->tracks(), saved.tracks());
    EXPECT_EQ(view->fingerprint_count(), 1u);

    // The two paths fail at different stages: the first at the existence check, the second inside
    // the fingerprint code. Comparing both the chained text and whether the error is a Message
    // catches a view that fails with the wrong kind of error.
    for (const auto& path : {dir.path() / "nothing" / "library.vantorell", dir.path()}) {
        SCOPED_TRACE(path.string());
        auto index = open_index(path);
        auto failed = open_view(path);
        ASSERT_FALSE(index.has_value());
        ASSERT_FALSE(failed.has_value());
        EXPECT_EQ(vantorell_base::chain_text(failed.error()), vantorell_base::chain_text(index.error()));
        EXPECT_EQ(failed.error().get<LibraryError::Message>() != nullptr,
                  index.error().get<LibraryError::Message>() != nullptr);
    }
}

} // namespace
} // namespace vantorell_library
