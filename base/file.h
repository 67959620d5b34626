// Reading files that come from outside whole, and replacing files whole: the new content goes to
// a sibling in the same folder, which is renamed over the target only once it is complete, so a
// crash or a full disk never leaves a torn file.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vantorell_base {

// Files that are read whole are refused beyond this size: a file far larger than a tracklist, a
// play history or the preferences can be would otherwise fill the memory.
inline constexpr std::size_t max_whole_file_bytes = std::size_t{64} << 20;

// The bytes of a file that anyone may have put where it is read (a take's companions, a play
// history, the preferences). It is opened without waiting, so a FIFO or a device in its place
// never holds up the caller, and read only when it is a regular file (links followed), and only
// up to `max_bytes`. The error names the file, "could not read {path}: {why}", and keeps the
// system's error number when there is one (ENOENT for a missing file).
std::expected<std::string, IoError> read_capped(const std::filesystem::path& path,
                                                std::size_t max_bytes = max_whole_file_bytes);

// A fresh, unused sibling name for `target`: ".{name}.{random}.tmp" in the same folder.
std::filesystem::path temporary_sibling(const std::filesystem::path& target);

// The file that replacing `path` must replace: when `path` is a symbolic link, what it points
// to (links followed to the end, relative ones from their own folder), so that the link stays
// a link; otherwise `path` itself.
std::filesystem::path replacement_target(const std::filesystem::path& path);

// A file being written in place of another. The new content goes to a sibling in the target's
// folder (the replacement target: a link stays a link, unless the options say otherwise),
// created afresh and empty; commit() puts it on disk and renames it over the target, so the
// target is either the old file or the whole new one. Only a regular file (or nothing) is ever
// replaced: a target that is, or whose links lead to, a device, a FIFO, a socket or a folder is
// refused with a sentence that names it, before anything is written and again before the rename.
// Dropped without a successful commit, the sibling is removed and the target is
// untouched. The writer may write through fd() or open path() by name itself (say, an audio
// writer that takes a path): either way the file is synced through fd() before the rename.
class Replacement {
public:
    // The mode the new file gets: the one of the file it replaces (a new file: 0666 before the
    // umask), or exactly the one given (private files such as the preferences, whatever mode the
    // file they replace had). The sibling has it from the start, widened only by the owner's own
    // read and write bits, so nothing is ever readable that the finished file would not be.
    struct Options {
        std::optional<unsigned> mode;
        // Appended to the sibling's random name, e.g. ".wav" for a writer that picks the format
        // by the extension.
        std::string_view suffix;
        // false: a link at the target is itself replaced, like any other file, and what it points
        // to is left alone (a private folder whose files are only ever this program's own).
        bool follow_links = true;
    };

    // Creates a fresh sibling ".{name}.{random}.tmp{suffix}".
    static std::expected<Replacement, IoError> begin(const std::filesystem::path& target, Options options);
    static std::expected<Replacement, IoError> begin(const std::filesystem::path& target) {
        return begin(target, Options{});
    }
    // Creates the sibling under the name given (in the target's folder). When something is
    // already there it fails with EEXIST and leaves it alone: another writer may be filling it.
    static std::expected<Replacement, IoError> begin_at(const std::filesystem::path& target,
                                                        const std::filesystem::path& sibling, Options options);
    static std::expected<Replacement, IoError> begin_at(const std::filesystem::path& target,
                                                        const std::filesystem::path& sibling) {
        return begin_at(target, sibling, Options{});
    }

    Replacement(Replacement&& other) noexcept;
    Replacement& operator=(Replacement&&) = delete;
    Replacement(const Replacement&) = delete;
    ~Replacement();

    // The sibling being written, and the file it will replace (links followed).
    const std::filesystem::path& path() const { return sibling_; }
    const std::filesystem::path& target() const { return target_; }
    // Open for writing on the sibling until sync or commit; -1 after it.
    int fd() const { return fd_; }

    // Gives the sibling its final mode, syncs it to disk and closes it: all that commit() does
    // before its rename, which is all that is left to fail then. Files that are put in place
    // together are each synced first and then each renamed.
    std::expected<void, IoError> sync();

    // sync() when it has not been done, then renames the sibling over the target. On failure the
    // sibling is removed and the target is untouched.
    std::expected<void, IoError> commit();

private:
    Replacement(std::filesystem::path target, std::filesystem::path sibling, int fd, std::optional<unsigned> mode)
        : target_(std::move(target)), sibling_(std::move(sibling)), fd_(fd), mode_(mode) {}
    static std::expected<Replacement, IoError> create(std::filesystem::path target, std::filesystem::path sibling,
                                                      const Options& options);

    std::filesystem::path target_;
    std::filesystem::path sibling_;
    int fd_ = -1;
    std::optional<unsigned> mode_;  // applied at commit; none: as created under the umask
    bool synced_ = false;           // on disk and closed
    bool done_ = false;             // committed, or moved from
};

// Writes `bytes` to a temporary sibling of the replacement target (see replacement_target),
// with the mode of the file it replaces (a new file: 0666 before the umask), syncs it and
// renames it over that target; a target that is not a regular file is refused, as Replacement
// says. On failure the target is untouched and the sibling is removed.
std::expected<void, IoError> replace_file(const std::filesystem::path& target, std::string_view bytes);
// The same, but the new file gets exactly `mode` (for private files such as the preferences,
// whatever mode the file it replaces had).
std::expected<void, IoError> replace_file(const std::filesystem::path& target, std::string_view bytes,
                                          unsigned mode);

// Whether anything (a file, a folder, a dangling link) is at `path`; a path that cannot be
// inspected counts as taken.
bool path_taken(const std::filesystem::path& path);

// `path` when nothing is there, else the first free "{stem}-{n}{ext}" beside it, counting on from
// a "-{n}" the stem already ends in (set.wav gives set-2.wav, set-2.wav gives set-3.wav), up to
// 9999; "{stem}-next{ext}" after that.
std::filesystem::path next_free_name(const std::filesystem::path& path);

} // namespace vantorell_base
