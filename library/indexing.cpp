#include "library/indexing.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <limits>
#include <mutex>
#include <string_view>
#include <utility>
#include <unordered_set>

#include <fmt/format.h>

#include "audio/analysis.h"
#include "audio/format.h"
#include "base/error.h"
#include "base/file.h"
#include "base/numeric.h"
#include "base/text.h"
#include "fingerprint/parallel.h"
#include "fingerprint/parallel_extract.h"
#include "library/tags.h"

namespace vantorell_library {
namespace {

namespace fs = std::filesystem;
using vantorell_base::path_text;

bool is_music_name(std::string_view name) {
    if (name.empty() || name.front() == '.') return false;
    const auto ext = vantorell_base::split_name(name).extension;
    return ext && vantorell_base::is_utf8(*ext) && vantorell_audio::format::is_audio_extension(*ext);
}

// Modification time in milliseconds since the epoch; 0 before 1970.
std::uint64_t modified_ms_of(const struct stat& info) {
    if (info.st_mtim.tv_sec < 0) return 0;
    const auto seconds = static_cast<std::uint64_t>(info.st_mtim.tv_sec);
    const auto millis = static_cast<std::uint64_t>(info.st_mtim.tv_nsec) / 1'000'000;
    return vantorell_base::saturating_add(vantorell_base::saturating_mul(seconds, std::uint64_t{1000}), millis);
}

std::optional<DiskFile> disk_file(const fs::path& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
    DiskFile file;
    std::error_code error;
    const fs::path canonical = fs::canonical(path, error);
    file.key = path_text(error ? path : canonical);
    file.path = path;
    file.size = static_cast<std::uint64_t>(info.st_size);
    file.modified_ms = modified_ms_of(info);
    return file;
}

std::string default_title(const fs::path& path) {
    const std::string name = path.filename().native();
    const std::string_view stem = vantorell_base::split_name(name).stem;
    if (stem.empty() || !vantorell_base::is_utf8(stem)) return "Untitled";
    return std::string(stem);
}

// Whether `path` names `root` or something inside it, comparing whole components.
bool lies_under(std::string_view path, std::string_view root) {
    if (!path.starts_with(root)) return false;
    if (path.size() == root.size() || root.ends_with('/')) return true;
    return path[root.size()] == '/';
}

std::string analysis_failure(const DiskFile& file, const char* what) {
    return fmt::format("could not analyse {}: {}", path_text(file.path), what);
}

// An exclusive lock on a library, held by an indexing run from loading to saving: an advisory
// lock on the sibling "{library}.lock", which stays behind after the run. The lock goes with the
// open file, so a run that is killed releases it.
class LibraryLock {
public:
    explicit LibraryLock(int fd) : fd_(fd) {}
    LibraryLock(LibraryLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    LibraryLock& operator=(LibraryLock&&) = delete;
    ~LibraryLock() {
        if (fd_ >= 0) ::close(fd_);
    }

private:
    int fd_;
};

// A failure of the system on `path`, named: "could not {doing} {path}: {why}".
LibraryError failed_on(std::string_view doing, const fs::path& path, const vantorell_base::IoError& why) {
    return vantorell_base::IoError::with_message(fmt::format("could not {} {}: {}", doing, path_text(path), why.text()),
                                                 why.code());
}

std::expected<LibraryLock, LibraryError> lock_library(const fs::path& library) {
    const fs::path target = vantorell_base::replacement_target(library);
    if (const fs::path folder = target.parent_path(); !folder.empty()) {
        std::error_code error;
        fs::create_directories(folder, error);
        if (error) return std::unexpected(failed_on("create", folder, vantorell_base::IoError::from_errno(error.value())));
    }
    fs::path lock_path = target;
    lock_path += ".lock";
    const int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd < 0) return std::unexpected(failed_on("create", lock_path, vantorell_base::IoError::last()));
    LibraryLock lock(fd);
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR) continue;
        if (errno == EWOULDBLOCK) {
            return std::unexpected(
                LibraryError::message(fmt::format("another indexing run is using {}", path_text(library))));
        }
        return std::unexpected(failed_on("lock", lock_path, vantorell_base::IoError::last()));
    }
    return lock;
}

}  // namespace

std::vector<DiskFile> collect_files(const fs::path& folder) { return walk_folder(folder).files; }

FolderWalk walk_folder(const fs::path& folder) {
    FolderWalk walk;
    std::error_code error;
    const auto unreadable = [&](const fs::path& path) {
        walk.unreadable.emplace_back(path, vantorell_base::IoError::from_errno(error.value()).text());
        error.clear();
    };
    // Depth first, entering each folder where the walk meets it. A folder whose listing fails
    // midway is noted and the rest of the tree is still walked.
    struct Open {
        fs::directory_iterator at;
        fs::path path;
    };
    std::vector<Open> open;
    if (fs::directory_iterator top(folder, error); !error) {
        open.push_back({std::move(top), folder});
    } else {
        unreadable(folder);
    }
    while (!open.empty()) {
        Open& here = open.back();
        if (here.at == fs::directory_iterator()) {
            open.pop_back();
            continue;
        }
        const fs::directory_entry entry = *here.at;
        ++walk.entries;
        here.at.increment(error);
        if (error) {
            here.at = fs::directory_iterator();
            unreadable(here.path);
        }
        // An entry whose kind cannot be read may be a folder: what lies under it is unknown.
        const fs::file_type type = entry.symlink_status(error).type();
        if (error) {
            unreadable(entry.path());
            continue;
        }
        if (type == fs::file_type::directory) {
            if (fs::directory_iterator inner(entry.path(), error); !error) {
                open.push_back({std::move(inner), entry.path()});
            } else {
                unreadable(entry.path());
            }
            continue;
        }
        if (type != fs::file_type::regular || !is_music_name(entry.path().filename().native())) continue;
        if (auto file = disk_file(entry.path())) walk.files.push_back(std::move(*file));
    }
    std::ranges::stable_sort(walk.files, {}, &DiskFile::key);
    return walk;
}

namespace {

// Decodes `path` into `fingerprinter` (a Fingerprinter or a ParallelFingerprinter: the same
// fingerprints either way), decoding on a thread of its own when `read_ahead`.
template <class Analyser>
std::expected<std::variant<Decoded, TooLong>, vantorell_audio::AudioError> fingerprint_into(
    Analyser&& fingerprinter, const fs::path& path, std::uint64_t max_seconds, const std::function<void(float)>& progress,
    bool read_ahead) {
    auto read = vantorell_audio::analysis::read_mono(
        path, vantorell_fingerprint::kSampleRate, [&](std::span<const float> mono) { fingerprinter.push(mono); },
        {.max_seconds = max_seconds, .progress = progress, .read_ahead = read_ahead});
    if (!read) return std::unexpected(std::move(read).error());
    if (read->too_long) return TooLong{};
    Decoded decoded;
    decoded.duration_ms = read->duration_ms();
    decoded.fingerprints = std::move(fingerprinter).finish();
    return decoded;
}

}  // namespace

std::expected<std::variant<Decoded, TooLong>, vantorell_audio::AudioError> fingerprint_path(
    const fs::path& path, std::uint64_t max_seconds, const std::function<void(float)>& progress) {
    return fingerprint_into(vantorell_fingerprint::Fingerprinter(), path, max_seconds, progress, false);
}

Scan analyze(const DiskFile& file, std::uint64_t max_seconds, bool known) {
    try {
        auto outcome = fingerprint_path(file.path, max_seconds);
        if (!outcome) return Failed{file.key, outcome.error().text()};
        if (std::holds_alternative<TooLong>(*outcome)) return TooLong{};
        Decoded& decoded = std::get<Decoded>(*outcome);

        Indexed indexed;
        indexed.key = file.key;
        indexed.title = default_title(file.path);
        if (const auto tags = read_primary_tag(file.path)) {
            indexed.artist = tags->artist;
            indexed.release = tags->release;
            if (!tags->title.empty()) indexed.title = tags->title;
        }
        indexed.fingerprints = std::move(decoded.fingerprints);
        indexed.modified_ms = file.modified_ms;
        indexed.size = file.size;
        indexed.duration_ms = static_cast<std::uint32_t>(
            std::min<std::uint64_t>(decoded.duration_ms, std::numeric_limits<std::uint32_t>::max()));
        indexed.known = known;
        return indexed;
    } catch (const std::exception& e) {
        return Failed{file.key, analysis_failure(file, e.what())};
    } catch (...) {
        return Failed{file.key, analysis_failure(file, "unknown failure")};
    }
}

std::expected<IndexReport, LibraryError> index_library(const fs::path& root, const fs::path& library,
                                                       std::uint64_t max_seconds,
                                                       const IndexProgress& progress) {
    std::error_code error;
    fs::path folder = fs::canonical(root, error);
    if (error) folder = root;
    struct stat info {};
    if (::stat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
        return std::unexpected(LibraryError::message(fmt::format("{} is not a folder of music", path_text(root))));
    }

    // One run at a time per library, from loading to saving: two runs would each save what they
    // loaded plus their own work, and one of them would be lost.
    auto lock = lock_library(library);
    if (!lock) return std::unexpected(std::move(lock).error());
    // A sibling left by a run that was killed while saving; no run is writing it now.
    ::unlink(vantorell_fingerprint::Index::partial_path(vantorell_base::replacement_target(library)).c_str());

    // Only a library file that does not exist starts an empty index. Any other failure to look at
    // it (a loop of links, a path through a file, an I/O error) ends the run, so the user's
    // library is never replaced by a nearly empty one.
    vantorell_fingerprint::Index index;
    if (::stat(library.c_str(), &info) == 0) {
        auto loaded = vantorell_fingerprint::Index::load(library);
        if (!loaded) return std::unexpected(LibraryError(std::move(loaded).error()));
        index = std::move(*loaded);
    } else if (errno != ENOENT) {
        return std::unexpected(failed_on("read", library, vantorell_base::IoError::last()));
    }

    FolderWalk walk = walk_folder(folder);
    const std::vector<DiskFile>& files = walk.files;
    const auto found = [&](const std::string& key) {
        return std::ranges::binary_search(files, key, {}, &DiskFile::key);
    };

    // A track is gone when its file was not found and nothing stood in the way of finding it:
    // a folder that could not be read, or a root that lists nothing at all (a drive not
    // mounted), keeps its tracks.
    IndexReport report;
    std::vector<std::string> unreadable;
    for (auto& [path, reason] : walk.unreadable) {
        std::error_code ignored;
        const fs::path canonical = fs::canonical(path, ignored);
        std::string key = path_text(ignored ? path : canonical);
        report.failed.emplace_back(key, fmt::format("could not read this folder: {}; its tracks were kept", reason));
        report.unreadable_folders.push_back(key);
        unreadable.push_back(std::move(key));
    }
    const std::string root_text = path_text(folder);
    std::unordered_set<std::uint32_t> gone;
    for (const auto& [id, track] : index.tracks()) {
        if (!lies_under(track.path, root_text) || found(track.path)) continue;
        if (std::ranges::any_of(unreadable, [&](const std::string& f) { return lies_under(track.path, f); })) {
            ++report.kept;
        } else {
            gone.insert(id);
        }
    }
    if (walk.entries == 0 && !gone.empty()) {
        report.root_empty = true;
        report.kept += gone.size();
        gone.clear();
    }
    // The tracks that go leave with the filings below, in one pass over the postings.
    report.removed = gone.size();

    struct Job {
        const DiskFile* file;
        bool known;
    };
    std::vector<Job> jobs;
    for (const DiskFile& file : files) {
        // A name that is not UTF-8 has only a lossy key, which could stand for another file too.
        if (!vantorell_base::is_utf8(file.path.native())) {
            report.failed.emplace_back(file.key, "file name is not valid UTF-8");
            continue;
        }
        const auto id = index.id_of(file.key);
        const vantorell_fingerprint::Track* track = id ? index.track(*id) : nullptr;
        if (track != nullptr && track->size == file.size && track->modified_ms == file.modified_ms) {
            ++report.unchanged;
            continue;
        }
        jobs.push_back({&file, id.has_value()});
    }

    const std::uint64_t total = jobs.size();
    std::vector<Scan> scans(jobs.size());
    std::atomic<std::uint64_t> finished{0};
    std::mutex progress_mutex;
    bool progress_failed = false;  // guarded by progress_mutex
    const auto work = [&](std::size_t i) {
        const Job& job = jobs[i];
        try {
            scans[i] = analyze(*job.file, max_seconds, job.known);
        } catch (...) {
            scans[i] = Failed{job.file->key, analysis_failure(*job.file, "out of memory")};
        }
        const std::uint64_t done = finished.fetch_add(1, std::memory_order_relaxed) + 1;
        if (!progress) return;
        const std::lock_guard lock(progress_mutex);
        if (progress_failed) return;
        try {
            progress(done, total, job.file->key);
        } catch (...) {
            progress_failed = true;
        }
    };
    if (auto ran = vantorell_fingerprint::parallel::run_lanes(jobs.size(), work); !ran) {
        return std::unexpected(LibraryError::message(
            ran.error().empty() ? std::string("indexing stopped") : fmt::format("indexing stopped: {}", ran.error())));
    }

    std::vector<vantorell_fingerprint::Index::Filing> filings;
    std::uint32_t next_id = index.next_id();  // the id of the next new file
    bool ids_spent = false;                   // the largest id went to a new file of this run
    for (Scan& scan : scans) {
        if (std::holds_alternative<TooLong>(scan)) {
            ++report.skipped;
        } else if (auto* failed = std::get_if<Failed>(&scan)) {
            report.failed.emplace_back(std::move(failed->key), std::move(failed->error));
        } else {
            Indexed& indexed = std::get<Indexed>(scan);
            vantorell_fingerprint::Track track;
            const auto known_id = index.id_of(indexed.key);
            // The next id stops at the largest one; once that is filed, a new file would replace
            // the track holding it. (The tracks that go are still in the index here.)
            if (!known_id && (ids_spent || (index.track(next_id) != nullptr && !gone.contains(next_id)))) {
                report.failed.emplace_back(std::move(indexed.key), "the library has no track id left for a new file");
                ++report.no_id_left;
                continue;
            }
            track.id = known_id.value_or(next_id);
            if (!known_id) {
                if (next_id == std::numeric_limits<std::uint32_t>::max()) {
                    ids_spent = true;
                } else {
                    ++next_id;
                }
            }
            track.path = std::move(indexed.key);
            track.artist = std::move(indexed.artist);
            track.title = std::move(indexed.title);
            track.release = std::move(indexed.release);
            track.modified_ms = indexed.modified_ms;
            track.size = indexed.size;
            track.duration_ms = indexed.duration_ms;
            filings.push_back({std::move(track), std::move(indexed.fingerprints)});
            ++(indexed.known ? report.updated : report.added);
        }
    }
    // The postings of every track filed again and of every track gone are dropped in one pass.
    index.replace_many(gone, std::move(filings));
    // Files refused for their names were listed before the analysed ones; both lists are in key
    // order, so a stable sort merges them.
    std::ranges::stable_sort(report.failed, {}, &std::pair<std::string, std::string>::first);

    if (auto saved = index.save(library); !saved) return std::unexpected(LibraryError(std::move(saved).error()));
    report.tracks = index.track_count();
    report.fingerprints = index.fingerprint_count();
    return report;
}

namespace {

template <class Library>
std::expected<vantorell_fingerprint::Tracklist, LibraryError> tracklist_in(
    const Library& index, const fs::path& path, const vantorell_fingerprint::IdentifyParams& params,
    const std::function<void(float)>& progress) {
    // A recording is one long file: it is decoded on one thread, converted on this one, and its
    // parts are analysed on the other cores, all at once.
    auto outcome = fingerprint_into(vantorell_fingerprint::ParallelFingerprinter(), path,
                                    std::numeric_limits<std::uint64_t>::max(), progress, true);
    if (!outcome) return std::unexpected(LibraryError(LibraryError::Unreadable{std::move(outcome).error()}));
    // No recording holds more than the largest 64-bit count of frames.
    if (std::holds_alternative<TooLong>(*outcome)) return std::unexpected(LibraryError::message("file exceeds the length cap"));
    const Decoded& decoded = std::get<Decoded>(*outcome);
    return vantorell_fingerprint::identify::identify(index, decoded.fingerprints, decoded.duration_ms, params);
}

}  // namespace

std::expected<vantorell_fingerprint::Tracklist, LibraryError> tracklist_for_file(
    const vantorell_fingerprint::Index& index, const fs::path& path,
    const vantorell_fingerprint::IdentifyParams& params, const std::function<void(float)>& progress) {
    return tracklist_in(index, path, params, progress);
}

std::expected<vantorell_fingerprint::Tracklist, LibraryError> tracklist_for_file(
    const vantorell_fingerprint::IndexView& index, const fs::path& path,
    const vantorell_fingerprint::IdentifyParams& params, const std::function<void(float)>& progress) {
    return tracklist_in(index, path, params, progress);
}

}  // namespace vantorell_library
