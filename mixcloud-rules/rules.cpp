/*
 * Turns a tracklist into a report of exceeded artist and release limits. check_tracklist first
 * derives an optional artist key and an optional release key per track, in vectors parallel to the
 * list, so that a position means the same track everywhere. group_by then counts tracks per key
 * across the whole list, while find_runs uses the start and end times to collect tracks that stand
 * close together. Keys serve for comparing; the messages quote the text of the first track
 * concerned. The passes run in a fixed order, and that order is the order of the reported
 * violations.
 */
#include "mixcloud-rules/rules.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <unordered_map>

#include <fmt/format.h>
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include "base/text.h"

namespace vantorell_mixcloud_rules {
namespace {

// Silence or other music longer than this between two tracks breaks a run.
constexpr std::uint64_t kRunBreakMs = 30000;

// Full Unicode lower-casing, independent of the user's locale.
std::string lower(std::string_view text) {
    icu::UnicodeString unicode = icu::UnicodeString::fromUTF8(
        icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
    // The string is mapped as a whole because some mappings depend on the neighbouring letters: a
    // capital sigma becomes ς at the end of a word and σ elsewhere. The root locale maps "I" to
    // "i", where Turkish rules would give a dotless i.
    unicode.toLower(icu::Locale::getRoot());
    std::string out;
    unicode.toUTF8String(out);
    return out;
}

// Splits at runs of Unicode white space and joins the pieces with one blank (which also drops
// white space at both ends).
std::string collapse_white_space(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    bool pending_blank = false;
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto length = static_cast<std::int32_t>(text.size());
    std::int32_t i = 0;
    while (i < length) {
        const std::int32_t start = i;
        UChar32 c;
        // Moves i past one code point, so start must be saved first. Ill-formed bytes give a
        // negative c; they count as text and are copied unchanged.
        U8_NEXT(bytes, i, length, c);
        if (c >= 0 && u_isUWhiteSpace(c)) {
            // The blank is held back until more text follows, and is not noted while out is empty.
            // So "  a  b " becomes "a b" without a separate trim.
            pending_blank = !out.empty();
            continue;
        }
        if (pending_blank) out += ' ';
        pending_blank = false;
        out.append(text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
    }
    return out;
}

// Looks at the raw text, without trimming: " Unknown" and "Unknown Artist" count as artist names.
bool is_unknown_artist(std::string_view artist) {
    return artist.empty() || vantorell_base::ascii_iequal(artist, "unknown");
}

bool has_release(const Track& track) { return !track.release.empty(); }

// An ordinary release name is a key without the artist, so a release with tracks by several
// artists is still counted as one. A generic name gets the artist key in front: "Greatest Hits" by
// "A feat. B" gives "a::greatest hits".
std::string release_key(const Track& track) {
    std::string key = normalize_release(track.release);
    if (is_generic_release_name(track.release)) {
        // Two artists' "Greatest Hits" are different releases.
        return fmt::format("{}::{}", normalize_artist(track.artist), key);
    }
    return key;
}

// Groups of positions sharing one key, in order of the group's first appearance.
struct Group {
    std::string key;
    std::vector<std::size_t> positions;
};

std::vector<Group> group_by(const std::vector<std::optional<std::string>>& keys) {
    std::vector<Group> groups;
    // The views must not point at Group::key: groups may reallocate while growing, which moves its
    // strings. The strings in `keys` stay put for the whole call.
    std::unordered_map<std::string_view, std::size_t> group_of;  // views into `keys`
    for (std::size_t i = 0; i < keys.size(); ++i) {
        if (!keys[i]) continue;
        // groups.size() is the index the new group is about to get, so a fresh entry must be
        // followed by exactly one push_back.
        const auto [it, fresh] = group_of.try_emplace(*keys[i], groups.size());
        if (fresh) {
            groups.push_back({*keys[i], {i}});
        } else {
            groups[it->second].positions.push_back(i);
        }
    }
    return groups;
}

// Runs of one key with no real break between their tracks. Tracks without a key are passed over:
// they neither extend nor end a run, but their time counts in the next gap. One track of another
// key between two tracks of the run is bridged when the gap across it is short enough.
std::vector<std::vector<std::size_t>> find_runs(std::span<const Track> tracks,
                                                const std::vector<std::optional<std::string>>& keys) {
    const std::size_t n = tracks.size();
    // Overlapping tracks give 0. The times are unsigned, so a plain subtraction would wrap to a
    // huge gap and break the run.
    auto gap_after = [&](std::size_t last, std::size_t next) -> std::uint64_t {
        return tracks[next].start_ms > tracks[last].end_ms ? tracks[next].start_ms - tracks[last].end_ms : 0;
    };
    std::vector<std::vector<std::size_t>> runs;
    std::size_t i = 0;
    while (i < n) {
        if (!keys[i]) {
            ++i;
            continue;
        }
        const std::string& key = *keys[i];
        std::vector<std::size_t> run{i};
        std::size_t stop = n;
        std::size_t j = i + 1;
        while (j < n) {
            if (!keys[j]) {
                ++j;
                continue;
            }
            if (*keys[j] == key) {
                // The gap is measured from the last track of the run, so keyless tracks in between
                // add their length to it. On a break, j itself starts the next run, with the same
                // key.
                if (gap_after(run.back(), j) > kRunBreakMs) {
                    stop = j;
                    break;
                }
                run.push_back(j);
                ++j;
                continue;
            }
            // Looks past keyless tracks to the next keyed one. If that has yet another key, two
            // foreign tracks stand in between and the run ends, however short they are.
            std::size_t next = j + 1;
            while (next < n && !keys[next]) ++next;
            if (next < n && *keys[next] == key && gap_after(run.back(), next) <= kRunBreakMs) {
                run.push_back(next);
                j = next + 1;
                continue;
            }
            stop = j;
            break;
        }
        runs.push_back(std::move(run));
        // stop is at least i + 1, so the loop advances. It points at the track that ended the run,
        // which can thus open its own.
        i = stop;
    }
    return runs;
}

} // namespace

std::string normalize_release(std::string_view release) {
    return collapse_white_space(lower(vantorell_base::trim(release)));
}

std::string normalize_artist(std::string_view artist) {
    std::string text = lower(vantorell_base::trim(artist));
    // The first marker of this list found anywhere wins, not the earliest in the text.
    static constexpr std::array<std::string_view, 5> markers{" feat.", " feat ", " ft.", " ft ", " featuring "};
    for (std::string_view marker : markers) {
        if (auto at = text.find(marker); at != std::string::npos) {
            text.resize(at);
            break;
        }
    }
    // Collapsing after the cut also removes blanks left before the marker: "a  ft. c" is cut to "a
    // " and ends as "a".
    return collapse_white_space(text);
}

bool is_generic_release_name(std::string_view release) {
    static constexpr std::array<std::string_view, 16> generic{
        "greatest hits", "best of",      "remixes",      "remix",    "remixed",  "ep",
        "single",        "untitled",     "original mix", "radio edit", "extended mix", "club mix",
        "dub mix",       "instrumental", "acapella",     "compilation"};
    const std::string key = normalize_release(release);
    return std::any_of(generic.begin(), generic.end(), [&](std::string_view name) {
        // A generic word must be the whole name or be followed by a blank: "remix edition"
        // matches, "epic" and "the best of" do not. The size test comes first so that
        // key[name.size()] stays in range.
        return key == name || (key.size() > name.size() && key.starts_with(name) && key[name.size()] == ' ');
    });
}

CheckResult check_tracklist(std::span<const Track> tracks, bool subscriber_only) {
    CheckResult result;
    result.subscriber_only = subscriber_only;

    std::vector<std::optional<std::string>> artist_keys(tracks.size());
    std::vector<std::optional<std::string>> release_keys(tracks.size());
    std::vector<std::size_t> unverified;
    for (std::size_t i = 0; i < tracks.size(); ++i) {
        const Track& track = tracks[i];
        const bool known_artist = !is_unknown_artist(track.artist);
        if (known_artist) artist_keys[i] = normalize_artist(track.artist);
        if (has_release(track)) release_keys[i] = release_key(track);
        // A track lacking one piece of information still takes part in the checks for the other,
        // through the key it does have.
        if (!known_artist || !has_release(track)) unverified.push_back(i);
    }

    if (!unverified.empty()) {
        result.warnings.push_back(fmt::format(
            "{} track(s) have missing artist or release information and cannot be fully verified",
            unverified.size()));
        result.violations.push_back({"Some tracks have unknown artist or release information", unverified,
                                     "Identify these tracks or manually enter artist, title, and release "
                                     "information in the Tracks screen",
                                     ViolationKind::Unverified});
    }

    const Limits limits = show_limits(subscriber_only);
    const std::size_t artist_limit = limits.artist_tracks;
    for (Group& group : group_by(artist_keys)) {
        if (group.positions.size() <= artist_limit) continue;
        // Refers to the caller's track, not to the group, so it stays valid after group.positions
        // is moved from.
        const std::string& artist = tracks[group.positions.front()].artist;
        const std::size_t over = group.positions.size() - artist_limit;
        std::string advice =
            subscriber_only
                ? fmt::format("Remove {} track(s) by {} to stay within the subscriber-only limit of {}", over,
                              artist, artist_limit)
                : fmt::format("Remove {} track(s) by {} or switch {} to a subscriber-only show", over, artist,
                              fmt::format("({}-{} tracks from one artist makes it subscriber-only)",
                                          limits.artist_tracks + 1, show_limits(true).artist_tracks));
        // Members in a braced list are initialized left to right, so the size in the title is read
        // before the positions are moved out.
        result.violations.push_back(
            {fmt::format("{} tracks by {} (limit: {})", group.positions.size(), artist, artist_limit),
             std::move(group.positions), std::move(advice), ViolationKind::ArtistCount});
    }

    for (auto& run : find_runs(tracks, artist_keys)) {
        if (run.size() <= limits.artist_run) continue;
        // The size test above makes run[limits.artist_run] valid. Adding 1 turns positions into
        // the track numbers shown to users: run {0, 1, 2, 4} with a limit of 3 suggests a break
        // after track 3 or 5.
        result.violations.push_back(
            {fmt::format("{} consecutive tracks by {}", run.size(), tracks[run.front()].artist), run,
             fmt::format("Add a 30+ second break (from another artist) after track {} or {}, or swap one of "
                         "these tracks",
                         run[limits.artist_run - 1] + 1, run[limits.artist_run] + 1),
             ViolationKind::ArtistRun});
    }

    for (Group& group : group_by(release_keys)) {
        if (group.positions.size() <= limits.release_tracks) continue;
        const Track& first = tracks[group.positions.front()];
        // Taken before the move, because the advice needs the count after the positions have gone.
        const std::size_t size = group.positions.size();
        result.violations.push_back(
            {fmt::format("{} tracks from release \"{}\" by {} (limit: {})", size, first.release, first.artist,
                         limits.release_tracks),
             std::move(group.positions),
             fmt::format("Remove {} track(s) from \"{}\" or swap with tracks from other releases",
                         size - limits.release_tracks, first.release),
             ViolationKind::ReleaseCount});
    }

    for (auto& run : find_runs(tracks, release_keys)) {
        if (run.size() <= limits.release_run) continue;
        const Track& first = tracks[run.front()];
        result.violations.push_back(
            {fmt::format("{} consecutive tracks from \"{}\" by {}", run.size(), first.release, first.artist), run,
             fmt::format("Add a 30+ second break (from another release) after track {} or {}, or swap one of "
                         "these tracks",
                         run[limits.release_run - 1] + 1, run[limits.release_run] + 1),
             ViolationKind::ReleaseRun});
    }

    // Also true for an empty list of violations, so a clean or empty tracklist passes.
    result.passed = std::all_of(result.violations.begin(), result.violations.end(),
                                [](const Violation& v) { return v.kind == ViolationKind::Unverified; });
    return result;
}

} // namespace vantorell_mixcloud_rules
