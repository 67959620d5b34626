/*
 * Checks which texts a LibraryError adds to an error chain, with one table row per kind of
 * payload, and then the typed access and the debug form. Every row compares the full chain text
 * and whether a cause is handed on.
 */
#include "library/error.h"

#include <cerrno>

#include <gtest/gtest.h>

namespace vantorell_library {
namespace {

using vantorell_base::chain_text;
using vantorell_base::IoError;

TEST(LibraryError, WrappersAreSeeThrough) {
    const IoError denied = IoError::from_errno(EACCES);
    struct Case {
        std::string name;
        LibraryError error;
        std::string chain;
        bool has_cause;
    };
    const LibraryError open = vantorell_audio::AudioError::open("/music/a.flac", denied);
    // The first and last rows both wrap a failed open: the see-through wrapper hands on the cause,
    // so the reason appears twice, while Unreadable ends the chain after one.
    const Case cases[] = {
        {"audio open", open, "could not open /music/a.flac: " + denied.text() + ": " + denied.text(), true},
        {"audio decode", vantorell_audio::AudioError::decode("x.wav", "bad header"), "could not decode x.wav: bad header", false},
        {"fingerprint io", vantorell_fingerprint::FingerprintError(denied), denied.text(), false},
        {"fingerprint index", vantorell_fingerprint::FingerprintError::index("too short"), "library index: too short", false},
        {"io", denied, denied.text(), false},
        {"message", LibraryError::message("no library at x \xE2\x80\x94 index a folder of your music first"),
         "no library at x \xE2\x80\x94 index a folder of your music first", false},
        {"unreadable recording", LibraryError::Unreadable{vantorell_audio::AudioError::open("/sets/a.wav", denied)},
         "could not open /sets/a.wav: " + denied.text(), false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(chain_text(c.error), c.chain) << c.name;
        // ASSERT leaves the test on a mismatch, so the dereference below cannot meet a null cause.
        ASSERT_EQ(c.error.cause() != nullptr, c.has_cause) << c.name;
        if (c.has_cause) {
            EXPECT_EQ(*c.error.cause(), denied) << c.name;
        }
    }
    EXPECT_NE(open.get<vantorell_audio::AudioError>(), nullptr);
    EXPECT_EQ(open.get<LibraryError::Message>(), nullptr);
    EXPECT_EQ(LibraryError::message("m").debug(), "Message(\"m\")");
    // rfind from position 0 can match only at the start, so this checks the prefix and leaves the
    // rest open.
    EXPECT_EQ(LibraryError(denied).debug().rfind("Io(", 0), 0u);
}

} // namespace
} // namespace vantorell_library
