#include "ui/files/sets.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <map>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "audio/decode.h"
#include "audio/format.h"
#include "base/error.h"
#include "base/file.h"
#include "base/text.h"
#include "library/export.h"
#include "ui/files/kept.h"

namespace vantorell_ui::sets {

namespace fs = std::filesystem;
using vantorell_audio::AudioFormat;
namespace exports = vantorell_library::exports;

namespace {

constexpr std::array<AudioFormat, 4> LEVELED_ORDER = {AudioFormat::Wav, AudioFormat::Aiff, AudioFormat::Flac,
                                                      AudioFormat::Mp3};
// A take is what the recorder writes: WAV, AIFF or FLAC under any of their extensions; an MP3
// is a copy made for sharing, never a take.
bool is_take_extension(std::string_view extension) {
    const auto format = AudioFormat::from_extension(extension);
    return format && *format != AudioFormat::Mp3;
}

// A regular file, symbolic links followed; anything that cannot be inspected counts as absent.
bool is_regular(const fs::path& path) {
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool any_leveled(const fs::path& take) {
    return std::any_of(LEVELED_ORDER.begin(), LEVELED_ORDER.end(),
                       [&](AudioFormat f) { return is_regular(AudioFormat::leveled_sibling(take, f)); });
}

// What the row shows: the file's own length; a header that does not state it leaves the list's
// length, if any. None while the audio has to be counted.
std::optional<std::uint64_t> length_of(const fs::path& take) {
    const std::optional<std::uint64_t> ms = known_length_ms(take);
    if (!ms) return std::nullopt;
    if (*ms != 0) return ms;
    const auto list = read_take_list(take);
    return list ? list->mix_duration_ms : 0;
}

// The clip marker: a decimal millisecond count, white space around it allowed, a leading "+" too.
std::optional<std::uint64_t> clip_marker(const fs::path& take) {
    // A real marker is a handful of bytes; a larger file is not one.
    const auto text = vantorell_base::read_capped(exports::with_ext(take, "clip"), 4096);
    if (!text) return std::nullopt;
    std::string_view digits = vantorell_base::trim(*text);
    if (digits.starts_with('+')) digits.remove_prefix(1);
    if (digits.empty()) return std::nullopt;
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    return value;
}

using kept::move_no_replace;

// Something is at `path` (a dangling link too); a path that cannot be inspected counts as taken.
bool occupied(const fs::path& path) {
    struct stat st{};
    return ::lstat(path.c_str(), &st) == 0 || errno != ENOENT;
}

struct Companion {
    fs::path from, to;
};

// Every file that goes along with a take renamed from `old_take` to `new_take`, in moving order.
std::vector<Companion> companions(const fs::path& old_take, const fs::path& new_take, const std::string& old_stem,
                                  const std::string& new_stem) {
    const fs::path folder = old_take.parent_path();
    std::vector<Companion> out;
    const auto image = [](const fs::path& dir, const std::string& stem) { return dir / (stem + ".tracklist.png"); };
    out.push_back({image(folder, old_stem), image(folder, new_stem)});
    for (const char* ext : {"json", "txt", "cue", "clip"}) {
        out.push_back({exports::with_ext(old_take, ext), exports::with_ext(new_take, ext)});
    }
    for (const AudioFormat f : LEVELED_ORDER) {
        out.push_back({AudioFormat::leveled_sibling(old_take, f), AudioFormat::leveled_sibling(new_take, f)});
    }
    // The levelled copy's own tracklist files and an image saved under its name.
    const fs::path old_leveled = AudioFormat::leveled_sibling(old_take, AudioFormat::Wav);
    const fs::path new_leveled = AudioFormat::leveled_sibling(new_take, AudioFormat::Wav);
    for (const char* ext : {"json", "txt", "cue"}) {
        out.push_back({exports::with_ext(old_leveled, ext), exports::with_ext(new_leveled, ext)});
    }
    out.push_back({image(folder, old_stem + ".leveled"), image(folder, new_stem + ".leveled")});
    out.push_back({exports::with_ext(old_take, "mp3"), exports::with_ext(new_take, "mp3")});
    return out;
}

// A take of another recording already carries the name: any spelling of a take extension.
bool take_with_stem(const fs::path& folder, const std::string& stem) {
    std::error_code error;
    fs::directory_iterator it(folder.empty() ? fs::path(".") : folder, error);
    if (error) return false;
    for (const fs::directory_iterator end; it != end; it.increment(error)) {
        if (error) return false;
        const std::string name = it->path().filename().native();
        const auto split = vantorell_base::split_name(name);
        if (split.extension && split.stem == stem && is_take_extension(*split.extension)) return true;
    }
    return false;
}

// The frames of files whose headers do not state them, counted by decoding them to the end: the
// count of each file's latest version (its size and modification time) is kept, so that a file is
// counted once per version and the memory grows with the number of files, not of versions.
struct Version {
    std::int64_t size = 0, seconds = 0, nanoseconds = 0;
    bool operator==(const Version&) const = default;
};

std::optional<Version> version_of(const fs::path& path) {
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return Version{st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
}

struct Counts {
    std::mutex mutex;
    std::map<std::string, std::pair<Version, std::uint64_t>> frames;
};
Counts& counts() {
    static Counts kept;
    return kept;
}

std::optional<std::uint64_t> counted_frames(const fs::path& path, const Version& version) {
    Counts& kept = counts();
    const std::lock_guard lock(kept.mutex);
    const auto it = kept.frames.find(path.native());
    if (it == kept.frames.end() || it->second.first != version) return std::nullopt;
    return it->second.second;
}

std::uint64_t count_frames(const fs::path& path, vantorell_audio::decode::Reader& reader) {
    const std::optional<Version> version = version_of(path);
    if (!version) return 0;
    if (const auto known = counted_frames(path, *version)) return *known;
    std::uint64_t frames = 0;
    // A decoder that keeps failing ends the count where it stands.
    for (int failures = 0; failures < 16;) {
        auto chunk = reader.read_chunk(65536);
        if (!chunk) {
            ++failures;
            continue;
        }
        if (!*chunk) break;
        frames += (*chunk)->size() / std::max<std::size_t>(reader.channels, 1);
    }
    Counts& kept = counts();
    const std::lock_guard lock(kept.mutex);
    kept.frames[path.native()] = {*version, frames};
    return frames;
}

std::uint64_t frames_to_ms(std::uint64_t frames, std::uint32_t sample_rate) {
    const std::uint64_t rate = sample_rate == 0 ? 1 : sample_rate;
    std::uint64_t scaled = 0;
    if (__builtin_mul_overflow(frames, std::uint64_t{1000}, &scaled)) scaled = UINT64_MAX;
    return scaled / rate;
}

} // namespace

std::uint64_t audio_length_ms(const fs::path& path) {
    auto reader = vantorell_audio::decode::Reader::open(path);
    if (!reader) return 0;
    // A header that does not state the length (a WAV whose sizes read 0xFFFFFFFF, a FLAC whose
    // total is 0) leaves it to the audio itself.
    const std::optional<std::uint64_t> stated = reader->frames;
    return frames_to_ms(stated ? *stated : count_frames(path, *reader), reader->sample_rate);
}

std::optional<std::uint64_t> known_length_ms(const fs::path& path) {
    const auto reader = vantorell_audio::decode::Reader::open(path);
    if (!reader) return 0;
    if (reader->frames) return frames_to_ms(*reader->frames, reader->sample_rate);
    const std::optional<Version> version = version_of(path);
    if (!version) return 0;
    const std::optional<std::uint64_t> counted = counted_frames(path, *version);
    if (!counted) return std::nullopt;
    return frames_to_ms(*counted, reader->sample_rate);
}

std::uint64_t count_take_length(const fs::path& take) {
    if (const std::uint64_t ms = audio_length_ms(take); ms != 0) return ms;
    const auto list = read_take_list(take);
    return list ? list->mix_duration_ms : 0;
}

std::optional<vantorell_fingerprint::Tracklist> read_take_list(const fs::path& take) {
    if (auto list = exports::read_sidecar(take)) return list;
    for (const AudioFormat f : LEVELED_ORDER) {
        if (auto list = exports::read_sidecar(AudioFormat::leveled_sibling(take, f))) return list;
    }
    return std::nullopt;
}

namespace {

// The audio files whose sidecars write_take_list writes: the take, then each levelled copy that
// exists. A FLAC copy and its MP3 copy share their sidecar names: each set of files once.
std::vector<fs::path> list_homes(const fs::path& take) {
    std::vector<fs::path> homes = {take};
    std::vector<fs::path> done = {exports::with_ext(take, "json")};
    for (const AudioFormat f : LEVELED_ORDER) {
        const fs::path leveled = AudioFormat::leveled_sibling(take, f);
        const fs::path json = exports::with_ext(leveled, "json");
        if (leveled == take || !is_regular(leveled) || std::find(done.begin(), done.end(), json) != done.end()) continue;
        done.push_back(json);
        homes.push_back(leveled);
    }
    return homes;
}

// The tracklist record of `audio` when it is there and cannot be read: why, and where it was
// moved (or why it could not be).
struct Unreadable {
    std::string why;
    std::expected<fs::path, vantorell_base::IoError> kept;
};

std::optional<Unreadable> keep_unreadable(const fs::path& audio) {
    auto loaded = exports::load_sidecar(audio);
    // Only a file is kept aside: a folder or a FIFO in its place is no list, and the write fails.
    const fs::path json = exports::with_ext(audio, "json");
    if (loaded || !is_regular(json)) return std::nullopt;
    return Unreadable{loaded.error().text(), kept::keep_aside(json)};
}

// The text with every file of `folder` it names given by its name alone, as the Sets tab lists
// them: the whole path says nothing to the DJ.
std::string by_name(std::string text, const fs::path& folder) {
    std::string prefix = vantorell_base::path_text(folder);
    if (prefix.empty()) return text;
    if (!prefix.ends_with('/')) prefix += '/';
    for (std::size_t at = text.find(prefix); at != std::string::npos; at = text.find(prefix, at)) text.erase(at, prefix.size());
    return text;
}

std::string sentence(std::string text) {
    if (!text.empty() && text.back() != '.') text += '.';
    if (!text.empty() && text.front() >= 'a' && text.front() <= 'z') text.front() = static_cast<char>(text.front() - 'a' + 'A');
    return text;
}

} // namespace

OpenedList open_take_list(const fs::path& take) {
    OpenedList opened;
    for (const fs::path& audio : list_homes(take)) {
        const auto found = keep_unreadable(audio);
        if (!found) continue;
        if (!opened.note.empty()) opened.note += ' ';
        opened.note += sentence(found->why);
        opened.note += found->kept ? fmt::format(" It is kept as {}.", vantorell_base::path_text(*found->kept))
                                   : fmt::format(" It is left where it is, and no list is saved over it: {}.",
                                                 found->kept.error().text());
    }
    opened.note = by_name(std::move(opened.note), take.parent_path());
    opened.list = read_take_list(take);
    return opened;
}

std::string kept_aside_text(const std::vector<fs::path>& kept) {
    std::string names;
    for (const fs::path& path : kept) {
        if (!names.empty()) names += ", ";
        names += vantorell_base::path_text(path.filename());
    }
    return fmt::format("A tracklist file in the way could not be read, so it is kept as {} and the list was saved.",
                       names);
}

std::expected<std::vector<fs::path>, vantorell_base::IoError> write_take_list(
    const fs::path& take, const vantorell_fingerprint::Tracklist& list) {
    std::vector<fs::path> kept;
    for (const fs::path& audio : list_homes(take)) {
        // What cannot be read may still hold a list the user wants: it goes aside first.
        if (const auto found = keep_unreadable(audio)) {
            if (!found->kept) {
                return std::unexpected(vantorell_base::IoError::with_message(
                    fmt::format("{}, and {}", found->why, found->kept.error().text())));
            }
            kept.push_back(*found->kept);
        }
        if (auto written = exports::write_sidecars(audio, list); !written) return std::unexpected(written.error());
    }
    return kept;
}

std::optional<std::chrono::system_clock::time_point> modified(const fs::path& path) {
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
    return std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::seconds(st.st_mtim.tv_sec) +
                                                                        std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

std::string format_day(std::chrono::system_clock::time_point time) {
    using namespace std::chrono;
    const auto seconds = duration_cast<std::chrono::seconds>(time.time_since_epoch()).count();
    if (time.time_since_epoch() < system_clock::duration::zero()) return {};
    // Whole days since 1970 to a proleptic Gregorian date, in UTC.
    const year_month_day date{sys_days{days{seconds / 86400}}};
    static constexpr const char* MONTHS[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                             "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    return fmt::format("{} {} {}", static_cast<unsigned>(date.day()), MONTHS[static_cast<unsigned>(date.month()) - 1],
                       static_cast<int>(date.year()));
}

std::string stem_or_set(const fs::path& path) {
    const std::string name = path.filename().native();
    const std::string_view stem = vantorell_base::split_name(name).stem;
    if (stem.empty() || !vantorell_base::is_utf8(stem)) return "set";
    return std::string(stem);
}

std::string details(const SetRow& row) {
    std::string text = fmt::format("{}  \u00b7  {}", row.day,
                                   row.counting ? std::string("counting the length\u2026")
                                                : vantorell_base::format_clock(row.length_ms));
    if (row.leveled) text += "  \u00b7  Leveled";
    if (row.clipped_at_ms) text += fmt::format("  \u00b7  Clipped at {}", vantorell_base::format_clock(*row.clipped_at_ms));
    return text;
}

std::vector<SetRow> list_sets(const fs::path& folder) {
    struct Found {
        SetRow row;
        std::chrono::system_clock::time_point time;
    };
    std::vector<Found> found;
    std::error_code error;
    fs::directory_iterator it(folder, error);
    if (error) return {};
    for (const fs::directory_iterator end; it != end; it.increment(error)) {
        if (error) break;
        const fs::path path = folder / it->path().filename();
        const std::string file_name = path.filename().native();
        const auto split = vantorell_base::split_name(file_name);
        if (!split.extension || !is_take_extension(*split.extension)) continue;
        // Levelled copies, and the levelling step's unfinished file, belong to a take.
        if (split.stem.ends_with(".leveled") || split.stem.ends_with(".leveling")) continue;
        // Nor are the program's own unfinished files (a replacement being written is a hidden
        // ".tmp" sibling, left behind when the program ends mid-write), or any hidden file.
        if (file_name.starts_with('.') || split.stem.ends_with(".tmp")) continue;
        if (!is_regular(path)) continue;
        Found one;
        one.row.path = path;
        one.row.name = stem_or_set(path);
        one.row.new_name = one.row.name;
        one.time = modified(path).value_or(std::chrono::system_clock::time_point{});
        one.row.day = format_day(one.time);
        const std::optional<std::uint64_t> length = length_of(path);
        one.row.length_ms = length.value_or(0);
        one.row.counting = !length;
        one.row.leveled = any_leveled(path);
        one.row.clipped_at_ms = clip_marker(path);
        found.push_back(std::move(one));
    }
    std::stable_sort(found.begin(), found.end(), [](const Found& a, const Found& b) { return a.time > b.time; });
    std::vector<SetRow> rows;
    rows.reserve(found.size());
    for (Found& f : found) rows.push_back(std::move(f.row));
    return rows;
}

std::expected<Renamed, std::string> rename_take(const fs::path& take, std::string_view name) {
    const std::string_view trimmed = vantorell_base::trim(name);
    if (trimmed.empty() || trimmed.find_first_of("/\\.") != std::string_view::npos) {
        return std::unexpected("Use a name without a folder or an extension.");
    }
    const std::string file_name = take.filename().native();
    const auto split = vantorell_base::split_name(file_name);
    if (!split.extension || !vantorell_base::is_utf8(*split.extension)) {
        return std::unexpected("This take has no extension.");
    }
    const std::string new_stem(trimmed);
    Renamed renamed;
    renamed.path = take.parent_path() / fmt::format("{}.{}", new_stem, *split.extension);
    if (renamed.path != take) {
        const std::string old_stem = stem_or_set(take);
        const auto moves = companions(take, renamed.path, old_stem, new_stem);
        // The new name must be free for the take and for every file that goes with it, or the
        // move would put this take's files over another take's.
        const bool taken = occupied(renamed.path) || take_with_stem(take.parent_path(), new_stem) ||
                           std::any_of(moves.begin(), moves.end(), [](const Companion& c) { return occupied(c.to); });
        if (taken) return std::unexpected("A set already has that name.");
        if (const int error = move_no_replace(take, renamed.path); error != 0) {
            return std::unexpected(vantorell_base::IoError::from_errno(error).text());
        }
        renamed.moved.emplace_back(take, renamed.path);
        for (const Companion& c : moves) {
            if (is_regular(c.from) && move_no_replace(c.from, c.to) == 0) renamed.moved.emplace_back(c.from, c.to);
        }
    }
    // The cue sheets name their audio file: write them again for the names the files have now.
    if (const auto list = exports::read_sidecar(renamed.path)) (void)exports::write_sidecars(renamed.path, *list);
    for (const AudioFormat f : LEVELED_ORDER) {
        if (renamed.path == take) break;
        const fs::path leveled = AudioFormat::leveled_sibling(renamed.path, f);
        if (!is_regular(leveled)) continue;
        if (const auto list = exports::read_sidecar(leveled)) (void)exports::write_sidecars(leveled, *list);
        break;
    }
    return renamed;
}

std::expected<fs::path, std::string> rename_set(const fs::path& take, std::string_view name) {
    auto renamed = rename_take(take, name);
    if (!renamed) return std::unexpected(std::move(renamed.error()));
    return std::move(renamed->path);
}

} // namespace vantorell_ui::sets
