/*
 * Reads the play history in Serato session files and turns lists of plays into tracklists. Bytes
 * pass through one chunk walker used at three levels: the file's "oent" entries, their "adat"
 * chunks, and the numbered fields that become a Played. Every play with a name is charged to an
 * ImportBudget before it reaches the caller, so an oversized session stops early. The parser
 * collects those plays, while the title watch keeps just the last one and uses file stamps to
 * avoid rereading an unchanged session. The tracklist builder works on Played values alone, so it
 * serves plays from other sources too.
 */
#include "library/history.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>

#include <fmt/format.h>

#include "base/numeric.h"
#include "base/text.h"
#include "library/utf8.h"
#include "base/file.h"

namespace vantorell_library::history {
namespace {

constexpr std::size_t max_sessions = 12;

// Session field ids inside an "adat" chunk.
constexpr std::uint32_t field_title = 6;
constexpr std::uint32_t field_artist = 7;
constexpr std::uint32_t field_start = 53;

// Needs at least 4 bytes and does not check for them. The cast to unsigned char keeps bytes from
// 0x80 up from being sign-extended into the higher bits. Bytes 00 00 00 35 give 53.
std::uint32_t read_be32(std::string_view bytes) {
    const auto b = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])); };
    return b(0) << 24 | b(1) << 16 | b(2) << 8 | b(3);
}

// A session file is a sequence of chunks: a 4-byte tag, a big-endian u32 length and the
// payload. Calls `each(tag, payload)` per complete chunk while it returns true; a truncated chunk
// ends the walk. Returns the offset past the last chunk walked.
template <class F>
std::size_t walk_chunks(std::string_view bytes, F&& each) {
    std::size_t at = 0;
    // `at` never passes bytes.size(), so the subtraction cannot wrap.
    while (bytes.size() - at >= 8) {
        const std::string_view tag = bytes.substr(at, 4);
        const std::uint32_t length = read_be32(bytes.substr(at + 4, 4));
        // Compares with what remains rather than adding the length to `at`, so a length such as
        // 0xFFFFFFFF cannot overflow the test.
        if (bytes.size() - at - 8 < length) break;
        const std::string_view payload = bytes.substr(at + 8, length);
        // Advances before the callback runs, so a walk that the callback stops still returns the
        // offset past that chunk. The length is widened first because 8 plus a 32-bit length could
        // wrap.
        at += 8 + std::size_t{length};
        if (!each(tag, payload)) break;
    }
    return at;
}

// A text field: odd-length (or shorter than 2 bytes) payloads are UTF-8, even-length ones
// UTF-16 whose byte order is guessed from where the zero bytes fall. NULs are dropped, bad
// sequences become U+FFFD and white space is trimmed.
std::string serato_text(std::string_view payload) {
    std::string text;
    if (payload.size() < 2 || payload.size() % 2 != 0) {
        for (const char c : vantorell_base::lossy_utf8(payload))
            if (c != '\0') text += c;
        return std::string(vantorell_base::trim(text));
    }
    std::size_t zeros_even = 0, zeros_odd = 0;
    for (std::size_t i = 0; i < payload.size(); ++i)
        if (payload[i] == '\0') ++(i % 2 == 0 ? zeros_even : zeros_odd);
    // Latin letters in UTF-16 have a zero high byte, so the side with more zeros holds the high
    // bytes: 00 54 00 69 has two even zeros and no odd ones, hence big-endian. A tie, including
    // text without zeros, is read as big-endian too.
    const bool big_endian = zeros_even >= zeros_odd;
    std::vector<char16_t> units;
    units.reserve(payload.size() / 2);
    for (std::size_t i = 0; i < payload.size(); i += 2) {
        const auto hi = static_cast<unsigned char>(payload[big_endian ? i : i + 1]);
        const auto lo = static_cast<unsigned char>(payload[big_endian ? i + 1 : i]);
        const auto unit = static_cast<char16_t>(hi << 8 | lo);
        // Zero units go before surrogates are paired, so a NUL between two halves does not split
        // the pair.
        if (unit != 0) units.push_back(unit);
    }
    for (std::size_t i = 0; i < units.size(); ++i) {
        const char16_t u = units[i];
        // A high surrogate with its low partner makes one code point and uses up both units: D83C
        // DFB5 gives 0x10000 + 0xF000 + 0x3B5 = 0x1F3B5. A half without its partner falls to the
        // next branch.
        if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF) {
            append_utf8(text, 0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) + (units[i + 1] - 0xDC00));
            ++i;
        } else if (u >= 0xD800 && u <= 0xDFFF) {
            append_utf8(text, 0xFFFD);
        } else {
            append_utf8(text, u);
        }
    }
    return std::string(vantorell_base::trim(text));
}

std::filesystem::path serato_home() {
    // Unlike the library's own rule, an empty HOME counts: it means the current folder.
    if (const char* home = std::getenv("HOME")) return home;
    if (const char* profile = std::getenv("USERPROFILE")) return profile;
    return ".";
}

bool has_session_extension(std::string_view name) {
    const auto ext = vantorell_base::split_name(name).extension;
    return ext && vantorell_base::ascii_iequal(*ext, "session");
}

std::filesystem::path session_folder() { return serato_home() / "Music" / "_Serato_" / "History" / "Sessions"; }

// Stats each matching entry, sorts by modification time and only then cuts to max_sessions,
// because readdir returns names in no useful order.
std::vector<HistorySession> sessions_in(const std::filesystem::path& folder) {
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr) return {};
    struct Found {
        HistorySession session;
        std::int64_t modified;
    };
    std::vector<Found> found;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string_view name = entry->d_name;
        if (name == "." || name == ".." || !has_session_extension(name)) continue;
        struct stat info {};
        std::int64_t modified = 0;
        // Looks the name up relative to the open folder and takes a symbolic link's own time, not
        // its target's. An entry that cannot be examined, or whose time is not positive, stays in
        // the list with time 0 and so sorts last.
        if (::fstatat(::dirfd(dir), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) == 0 && info.st_mtim.tv_sec > 0)
            modified = info.st_mtim.tv_sec;
        found.push_back({{vantorell_base::lossy_utf8(name), folder / std::string(name)}, modified});
    }
    ::closedir(dir);
    // Times are whole seconds here, so ties are possible; the stable sort leaves tied entries in
    // the order the folder gave them.
    std::stable_sort(found.begin(), found.end(), [](const Found& a, const Found& b) { return a.modified > b.modified; });
    std::vector<HistorySession> sessions;
    for (std::size_t i = 0; i < found.size() && i < max_sessions; ++i) sessions.push_back(std::move(found[i].session));
    return sessions;
}

// The fields of one "adat" chunk as a play; a later field replaces an earlier one of its id.
Played read_play(std::string_view fields) {
    Played play;
    walk_chunks(fields, [&](std::string_view id_bytes, std::string_view value) {
        // Fields share the chunk layout with a number in place of the tag; walk_chunks hands over
        // exactly 4 id bytes, which read_be32 needs.
        switch (read_be32(id_bytes)) {
        case field_title: play.title = serato_text(value); break;
        case field_artist: play.artist = serato_text(value); break;
        case field_start:
            // Only the first 4 bytes count. A shorter value clears a start found earlier, in
            // keeping with the rule that the later field wins.
            if (value.size() >= 4) play.start_secs = read_be32(value);
            else play.start_secs.reset();
            break;
        default: break;
        }
        return true;
    });
    return play;
}

// Calls `each(play)` for every play of a session in file order, each counted first against the
// bounds of one import; the walk stops at the play that passes them, whose refusal it returns.
// `read_to` is set to where the walk stopped.
template <class F>
std::optional<LibraryError> for_each_play(std::string_view bytes, std::size_t& read_to, F&& each) {
    std::optional<LibraryError> refused;
    ImportBudget budget;
    read_to = walk_chunks(bytes, [&](std::string_view tag, std::string_view entry) {
        if (tag != "oent") return true;
        walk_chunks(entry, [&](std::string_view tag, std::string_view fields) {
            if (tag != "adat") return true;
            Played play = read_play(fields);
            // A play with neither name is dropped before the budget sees it, so it does not count
            // towards the bounds.
            if (play.artist.empty() && play.title.empty()) return true;
            if (auto fits = budget.take(play); !fits) {
                refused = std::move(fits).error();
                // Returning false ends only the walk inside this entry; the outer callback then
                // sees `refused` and ends the file's walk as well.
                return false;
            }
            each(std::move(play));
            return true;
        });
        return !refused;
    });
    return refused;
}

std::optional<std::string> title_of(const Played& play) {
    const std::string_view artist = vantorell_base::trim(play.artist);
    const std::string_view title = vantorell_base::trim(play.title);
    // The escaped bytes are the UTF-8 form of the em dash.
    if (!artist.empty() && !title.empty()) return fmt::format("{} \xE2\x80\x94 {}", artist, title);
    if (!artist.empty()) return std::string(artist);
    if (!title.empty()) return std::string(title);
    return std::nullopt;
}

// Follows symbolic links, unlike the listing, so the stamp describes the file that is actually
// read.
std::optional<SeratoTitleWatch::Stamp> stamp_of(const std::filesystem::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return std::nullopt;
    const auto ns = [](const timespec& t) { return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec; };
    return SeratoTitleWatch::Stamp{path,
                                   static_cast<std::uint64_t>(info.st_dev),
                                   static_cast<std::uint64_t>(info.st_ino),
                                   static_cast<std::uint64_t>(info.st_size),
                                   ns(info.st_mtim),
                                   ns(info.st_ctim)};
}

} // namespace

// Plays accepted before a refusal stay in the result, so callers must check `refused` to tell a
// cut-off session from a complete one.
SessionPlays parse_serato_session(std::string_view bytes) {
    SessionPlays session;
    session.refused =
        for_each_play(bytes, session.read_to, [&](Played play) { session.plays.push_back(std::move(play)); });
    return session;
}

std::vector<HistorySession> list_serato_sessions() { return sessions_in(session_folder()); }

// The watch is a temporary and look() returns a reference into it; returning by value copies the
// title before the watch is destroyed.
std::optional<std::string> latest_serato_title() { return SeratoTitleWatch().look(); }

SeratoTitleWatch::SeratoTitleWatch() : folder_(session_folder()) {}

// The reference returned is to title_, so the next look may change what it shows. Only the newest
// session is considered: if it gives no title, older ones are not tried.
const std::optional<std::string>& SeratoTitleWatch::look() {
    const auto sessions = sessions_in(folder_);
    const auto before = sessions.empty() ? std::nullopt : stamp_of(sessions.front().path);
    if (before && before == seen_) return title_;
    // Both are cleared before reading, so a failed or refused read cannot leave the previous
    // session's title standing.
    seen_.reset();
    title_.reset();
    // No session, or one that cannot be looked at: nothing to read.
    if (!before) return title_;
    // Counted before the file is opened, so an attempt that fails counts too.
    ++reads_;
    // Only the last play is kept: a long session costs its file's bytes, never its plays.
    std::optional<Played> last;
    if (const auto bytes = vantorell_base::read_capped(before->path)) {
        std::size_t read_to = 0;
        const auto refused = for_each_play(*bytes, read_to, [&](Played play) { last = std::move(play); });
        if (!refused && last) title_ = title_of(*last);
    }
    // A file that changed while it was read is read again at the next look; one that could not
    // be read is tried again once it changes.
    if (stamp_of(before->path) == before) seen_ = before;
    return title_;
}

// Both counters grow before they are tested and are not rolled back, so a budget that has refused
// a play refuses all later ones. Exactly max_import_plays plays pass; the next one fails.
std::expected<void, LibraryError> ImportBudget::take(const Played& play) {
    if (++plays_ > max_import_plays) {
        return std::unexpected(LibraryError::message(
            fmt::format("That history holds more than {} tracks, too many to import.", max_import_plays)));
    }
    name_bytes_ += play.artist.size() + play.title.size() + play.release.size();
    if (name_bytes_ > max_import_name_bytes) {
        return std::unexpected(LibraryError::message(fmt::format(
            "That history's names hold more than {} MiB, too much to import.", max_import_name_bytes >> 20)));
    }
    return {};
}

std::expected<void, LibraryError> check_import(const std::vector<Played>& plays) {
    ImportBudget budget;
    for (const Played& play : plays) {
        if (auto ok = budget.take(play); !ok) return ok;
    }
    return {};
}

vantorell_fingerprint::Tracklist plays_to_tracklist(const std::vector<Played>& plays, std::uint64_t recording_ms) {
    using vantorell_base::saturating_add;
    using vantorell_base::saturating_mul;
    constexpr std::uint64_t default_length_ms = 180'000;

    struct Entry {
        const Played* play;
        std::uint64_t start_ms, end_ms;
    };
    std::vector<Entry> entries;
    // A single start time selects the timed layout, and plays without one are then left out of the
    // tracklist.
    const bool timed = std::any_of(plays.begin(), plays.end(), [](const Played& p) { return p.start_secs.has_value(); });
    if (timed) {
        std::uint64_t origin = UINT64_MAX;
        for (const Played& p : plays)
            if (p.start_secs) origin = std::min(origin, *p.start_secs);
        // Entries keep the order of `plays` and are not sorted by start. The multiplication
        // saturates because a Played may carry any 64-bit number of seconds.
        for (const Played& p : plays)
            if (p.start_secs) entries.push_back({&p, saturating_mul<std::uint64_t>(*p.start_secs - origin, 1000), 0});
        for (std::size_t i = 0; i < entries.size(); ++i) {
            Entry& e = entries[i];
            // A play ends where the next starts; the last uses its own length, else the
            // recording's end, else the default. Starts 1000 and 1200 with no lengths and a 500000
            // ms recording give 0 to 200000 and 200000 to 500000; with recording_ms 0 the last
            // ends at 380000.
            if (i + 1 < entries.size()) e.end_ms = entries[i + 1].start_ms;
            else if (e.play->duration_ms) e.end_ms = saturating_add(e.start_ms, *e.play->duration_ms);
            else if (e.start_ms < recording_ms) e.end_ms = recording_ms;
            else e.end_ms = saturating_add(e.start_ms, default_length_ms);
            // Needed when the next play starts in the same second or earlier, which would
            // otherwise give an empty or backward segment.
            e.end_ms = std::max(e.end_ms, saturating_add<std::uint64_t>(e.start_ms, 1));
        }
    } else {
        std::uint64_t cursor = 0;
        for (const Played& p : plays) {
            // A length of 0 becomes 1 ms so that the cursor still moves on.
            const std::uint64_t length = p.duration_ms ? std::max<std::uint64_t>(*p.duration_ms, 1) : default_length_ms;
            entries.push_back({&p, cursor, saturating_add(cursor, length)});
            cursor = entries.back().end_ms;
        }
    }

    vantorell_fingerprint::Tracklist list;
    list.mix_duration_ms = entries.empty() ? recording_ms : std::max(recording_ms, entries.back().end_ms);
    for (const Entry& e : entries) {
        vantorell_fingerprint::Segment s;
        s.artist = e.play->artist;
        s.title = e.play->title;
        s.release = e.play->release;
        s.start_ms = e.start_ms;
        // The end is clipped to the list's length, but the 1 ms minimum wins over the clip when a
        // play starts at or beyond that length.
        s.end_ms = std::max(std::min(e.end_ms, list.mix_duration_ms), saturating_add<std::uint64_t>(e.start_ms, 1));
        s.index = static_cast<std::uint32_t>(list.segments.size() + 1);
        // No audio was matched here, so votes, confidence and tempo get the same fixed values for
        // every segment.
        s.votes = 1;
        s.confidence = 1.0f;
        s.track_position_ms = 0;
        s.tempo_ratio = 1.0f;
        list.segments.push_back(std::move(s));
    }
    return list;
}

} // namespace vantorell_library::history
