/*
 * Checks the confirmation rule with one stored warning and a table of later presses, where the
 * failing rows each change one thing: the time, the list or the take. Times are built by hand and
 * passed as `now`, so the test neither sleeps nor depends on the real clock.
 */
#include "ui/confirm.h"

#include <gtest/gtest.h>

namespace vantorell_ui {
namespace {

using std::chrono::seconds;
using vantorell_fingerprint::Tracklist;

// Two calls with the same artist give equal lists, so a row's list differs from the warning's just
// where the row means it to.
Tracklist one_track(const char* artist) {
    Tracklist list;
    vantorell_fingerprint::Segment s;
    s.artist = artist;
    s.title = "Title";
    s.end_ms = 60'000;
    list.segments.push_back(s);
    list.mix_duration_ms = 60'000;
    return list;
}

TEST(Confirmation, HoldsOnlyForTheSameTakeAndListAndAShortWhile) {
    // The base lies well above zero, so the row with -1 s gives an ordinary earlier time, 999 s.
    const auto asked_at = std::chrono::steady_clock::time_point(seconds(1000));
    const Confirmation asked{"/takes/set.wav", one_track("A"), asked_at};
    struct Case {
        const char* what;
        std::filesystem::path take;
        std::optional<Tracklist> list;
        seconds after;
        bool holds;
    };
    // Same segments, but 60,001 ms in place of 60,000: the comparison has to cover the length of
    // the mix as well as the names.
    Tracklist longer = one_track("A");
    longer.mix_duration_ms += 1;
    const Case cases[] = {
        {"pressed again at once", "/takes/set.wav", one_track("A"), seconds(0), true},
        {"pressed again within the while", "/takes/set.wav", one_track("A"), CONFIRMATION_HOLDS, true},
        {"pressed again after the while", "/takes/set.wav", one_track("A"), CONFIRMATION_HOLDS + seconds(1), false},
        {"a clock that went back", "/takes/set.wav", one_track("A"), seconds(-1), false},
        {"a name edited since", "/takes/set.wav", one_track("B"), seconds(1), false},
        {"a length changed since", "/takes/set.wav", longer, seconds(1), false},
        {"the list gone", "/takes/set.wav", std::nullopt, seconds(1), false},
        {"another take", "/takes/set-2.wav", one_track("A"), seconds(1), false},
    };
    // The row's `what` is printed on a mismatch, as the loop gives all rows the same source line.
    for (const Case& c : cases) EXPECT_EQ(confirms(asked, c.take, c.list, asked_at + c.after), c.holds) << c.what;
    EXPECT_FALSE(confirms(std::nullopt, "/takes/set.wav", one_track("A"), asked_at)) << "nothing was asked";
}

}  // namespace
}  // namespace vantorell_ui
