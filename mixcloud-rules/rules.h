// Mixcloud's featured-artist rules: how many tracks of one artist and one release a mix may hold,
// in all and in a row. `check_tracklist` says which tracks break which rule and how to fix it.
// Everything here is pure: no files, no shared state, callable from any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vantorell_mixcloud_rules {

// One tracklist entry as the rules see it (not the fingerprint index's track record).
struct Track {
    std::string artist;   // as shown to the user; may carry featured artists ("A feat. B")
    std::string title;    // never read by the rules; callers show it next to violations
    std::string release;  // album, EP or single
    std::uint64_t start_ms = 0;
    std::uint64_t end_ms = 0;
};

enum class ViolationKind : std::uint8_t {
    ReleaseCount = 0,  // more than 3 tracks from one release
    ReleaseRun = 1,    // more than 2 tracks from one release in a row
    ArtistCount = 2,   // more tracks by one artist than the show's limit
    ArtistRun = 3,     // more than 3 tracks by one artist in a row
    Unverified = 5,    // unknown artist or missing release: never a broken rule
};

struct Violation {
    std::string title;                 // one line naming the problem
    std::vector<std::size_t> tracks;   // 0-based positions into the checked list, ascending
    std::string advice;                // how to fix it
    ViolationKind kind = ViolationKind::Unverified;
};

struct CheckResult {
    std::vector<Violation> violations;  // in the order they were found
    std::vector<std::string> warnings;  // empty, or the one missing-information warning
    bool passed = true;                 // no violation other than Unverified ones
    bool subscriber_only = false;       // the show kind the check ran with
};

// What a show may hold: the most tracks by one artist and from one release, in all and in a row.
struct Limits {
    std::size_t artist_tracks = 4;   // 8 for a subscriber-only show
    std::size_t artist_run = 3;
    std::size_t release_tracks = 3;
    std::size_t release_run = 2;
};

// The limits of a standard show, or of a subscriber-only one.
constexpr Limits show_limits(bool subscriber_only) {
    Limits limits;
    if (subscriber_only) limits.artist_tracks = 8;
    return limits;
}

// Checks the list against the limits of a standard show, or of a subscriber-only show (8 tracks
// per artist instead of 4). Groups of one artist or release are reported in order of their first
// appearance. Never fails.
CheckResult check_tracklist(std::span<const Track> tracks, bool subscriber_only);

// The key that decides whether two artist texts are one artist: trimmed, lower-cased (full
// Unicode case mapping), cut before a featured-artist marker, white space collapsed.
std::string normalize_artist(std::string_view artist);

// The key of a release name: trimmed, lower-cased, white space collapsed to single blanks.
std::string normalize_release(std::string_view release);

// True for names such as "Greatest Hits" or "EP" that say nothing about which release it is.
bool is_generic_release_name(std::string_view release);

} // namespace vantorell_mixcloud_rules
