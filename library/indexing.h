// Indexing a music folder into the library file, and matching a recording against the library.
//
// index_library walks the folder, fingerprints every audio file that is new or changed since the
// last run (size and modification time decide) on the process-wide worker pool, drops the tracks
// whose files are gone, and writes the library file back whole. fingerprint_path is the one
// decoding road: library files and recordings alike are streamed in chunks, mixed down,
// resampled to 11025 Hz and fingerprinted, never held whole in memory.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "audio/error.h"
#include "fingerprint/extract.h"
#include "fingerprint/identify.h"
#include "fingerprint/index.h"
#include "fingerprint/tracklist.h"
#include "library/error.h"

namespace vantorell_library {

// One audio file found under the music folder.
struct DiskFile {
    std::filesystem::path path;      // as the walk produced it; used to open the file
    std::string key;                 // canonical path as text (lossy); the file's identity in the index
    std::uint64_t size = 0;          // bytes
    std::uint64_t modified_ms = 0;   // since 1970-01-01 UTC; 0 when unknown or earlier
};

// A file longer than the run's length limit.
struct TooLong {
    bool operator==(const TooLong&) const = default;
};

// A decoded file: its length and its fingerprints, sorted by time.
struct Decoded {
    std::uint64_t duration_ms = 0;
    std::vector<vantorell_fingerprint::Fingerprint> fingerprints;
};

// The outcome of analysing one DiskFile.
struct Indexed {
    std::string key;
    std::string artist;   // empty when absent
    std::string title;    // never empty: the tag's title, else the file stem, else "Untitled"
    std::string release;  // empty when absent
    std::vector<vantorell_fingerprint::Fingerprint> fingerprints;
    std::uint64_t modified_ms = 0;
    std::uint64_t size = 0;
    std::uint32_t duration_ms = 0;  // saturated
    bool known = false;             // the key was in the index before this run
};
struct Failed {
    std::string key;
    std::string error;  // the sentence that stopped the analysis
};
using Scan = std::variant<Indexed, TooLong, Failed>;

// What one indexing run did.
struct IndexReport {
    std::vector<std::pair<std::string, std::string>> failed;  // (key, error), in key order
    std::uint64_t added = 0;
    std::uint64_t updated = 0;
    std::uint64_t unchanged = 0;
    std::uint64_t removed = 0;
    std::uint64_t skipped = 0;       // longer than the limit
    std::uint64_t no_id_left = 0;    // new files refused: the library has used its last track id
    // Folders under the root that could not be opened or read to the end; listed in `failed`
    // too. Their tracks that were not found again are kept, not removed.
    std::vector<std::string> unreadable_folders;
    // The root listed nothing at all while the library holds tracks under it (an unmounted
    // drive's empty mount point): nothing was removed.
    bool root_empty = false;
    std::uint64_t kept = 0;  // tracks not found again but kept for one of the two reasons above
    std::uint64_t tracks = 0;        // in the library as saved
    std::uint64_t fingerprints = 0;  // postings in the library as saved
};

// Called once per analysed file with (files done, files to analyse, the file's key). Calls come
// from worker threads, one at a time; a callable that throws is not called again in that run.
using IndexProgress = std::function<void(std::uint64_t done, std::uint64_t total, std::string key)>;

// Every audio file under `folder` (by extension, regular files only, no names starting with a
// dot), sorted by key byte by byte. Symbolic links are neither taken nor entered; entries that
// cannot be read are left out. Never fails.
std::vector<DiskFile> collect_files(const std::filesystem::path& folder);

// What a walk of a music folder found: the files as collect_files gives them, and the folders
// (the root among them) that could not be opened or read to the end, with the system's reason.
struct FolderWalk {
    std::vector<DiskFile> files;
    std::vector<std::pair<std::filesystem::path, std::string>> unreadable;
    std::uint64_t entries = 0;  // every entry listed, of any kind
};
FolderWalk walk_folder(const std::filesystem::path& folder);

// Decodes and fingerprints a whole file. TooLong when it holds more than max_seconds of audio
// (refused before decoding when the container states its length). `progress` hears the fraction
// of the file read (see vantorell_audio::analysis::read_mono); it may be empty. Failures carry
// the audio error; nothing here throws.
std::expected<std::variant<Decoded, TooLong>, vantorell_audio::AudioError> fingerprint_path(
    const std::filesystem::path& path, std::uint64_t max_seconds, const std::function<void(float)>& progress = {});

// Fingerprints one file and reads its primary tag. Never fails and never throws: every failure,
// whatever the decoder or the tag reader raised, becomes Failed.
Scan analyze(const DiskFile& file, std::uint64_t max_seconds, bool known);

// Brings the library file at `library` up to date with the music folder `root`: removes tracks of
// vanished files under the root (tracks of other folders stay), analyses new and changed files in
// parallel and saves the library, also when nothing changed. Nothing is written when the run
// fails. `progress` may be empty.
std::expected<IndexReport, LibraryError> index_library(const std::filesystem::path& root,
                                                       const std::filesystem::path& library,
                                                       std::uint64_t max_seconds,
                                                       const IndexProgress& progress);

// The tracklist of a recording of any length matched against a loaded index. Segments carry the
// matched track's id in `index`. A recording that cannot be read fails with Unreadable, holding
// the audio error. `progress` hears the fraction of the recording read, as fingerprint_path tells
// it; matching itself follows the read.
std::expected<vantorell_fingerprint::Tracklist, LibraryError> tracklist_for_file(
    const vantorell_fingerprint::Index& index, const std::filesystem::path& path,
    const vantorell_fingerprint::IdentifyParams& params, const std::function<void(float)>& progress = {});
std::expected<vantorell_fingerprint::Tracklist, LibraryError> tracklist_for_file(
    const vantorell_fingerprint::IndexView& index, const std::filesystem::path& path,
    const vantorell_fingerprint::IdentifyParams& params, const std::function<void(float)>& progress = {});

}  // namespace vantorell_library
