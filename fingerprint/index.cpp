/*
 * Holds a library of tracks in memory, with lists of postings keyed by fingerprint hash, and moves
 * it to and from a binary file. Loading streams records straight into the same maps that later
 * edits use; saving writes them sorted through a small buffer into a sibling file, which is then
 * committed over the target. Edits keep three maps in step: tracks by id, ids by path, and
 * postings by hash. Dropping postings means a scan of the whole library, so the editing methods
 * batch or skip that scan, guided by an upper bound on the track ids that postings mention.
 */
#include "fingerprint/index.h"
#include "fingerprint/index_format.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "base/error.h"
#include "base/file.h"
#include "base/text.h"

namespace vantorell_fingerprint {
namespace {

using vantorell_base::IoError;

using namespace index_format;

constexpr std::size_t kBufferSize = 8192;

// Buffered writes into a file opened elsewhere (the replacement's sibling); the fd is not owned.
class FileWriter {
public:
    explicit FileWriter(int fd) : fd_(fd) {}

    // Flushes only when the buffer is full and more bytes are waiting, so the tail stays in memory
    // until flush() is called. With 5000 bytes held, a write of 4000 copies 3192, flushes, then
    // keeps the last 808.
    std::expected<void, IoError> write(const void* data, std::size_t count) {
        const char* bytes = static_cast<const char*>(data);
        while (count > 0) {
            if (used_ == buffer_.size()) {
                if (auto ok = flush(); !ok) return ok;
            }
            const std::size_t n = std::min(count, buffer_.size() - used_);
            std::memcpy(buffer_.data() + used_, bytes, n);
            used_ += n;
            bytes += n;
            count -= n;
        }
        return {};
    }

    template <class T>
    std::expected<void, IoError> put(T value) {
        // The value goes out as its in-memory bytes, so the argument's type fixes the width in the
        // file. That is why callers cast sizes to 32 bits first.
        return write(&value, sizeof value);
    }

    std::expected<void, IoError> text(std::string_view value) {
        if (auto ok = put(static_cast<std::uint32_t>(value.size())); !ok) return ok;
        return write(value.data(), value.size());
    }

    std::expected<void, IoError> flush() {
        // One write call may take fewer bytes than asked, so the loop goes on from where it
        // stopped, and an interrupted call is tried again. used_ is reset only after everything is
        // out.
        for (std::size_t done = 0; done < used_;) {
            const ssize_t n = ::write(fd_, buffer_.data() + done, used_ - done);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return std::unexpected(IoError::last());
            done += static_cast<std::size_t>(n);
        }
        used_ = 0;
        return {};
    }

private:
    int fd_;
    std::array<char, kBufferSize> buffer_{};
    std::size_t used_ = 0;
};

// A text as load accepts it back: valid UTF-8 of at most kMaxText bytes. Tags and paths are
// written whole unless they could never be read again.
std::string storable_text(std::string_view value) {
    std::string text = vantorell_base::is_utf8(value) ? std::string(value) : vantorell_base::lossy_utf8(value);
    if (text.size() > kMaxText) {
        // Steps back while the first byte cut off is a continuation byte, so a character is
        // dropped whole. If a three-byte character starts one byte before the limit, the cut moves
        // back by one and the text ends just before it.
        std::size_t cut = kMaxText;
        while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
        text.resize(cut);
    }
    return text;
}

// Stays at the largest id instead of wrapping to 0.
std::uint32_t after(std::uint32_t id) { return id == UINT32_MAX ? id : id + 1; }

// Tracks go out by ascending id and lists by ascending hash, so the order of records does not
// depend on how the hash maps iterate. Postings within a list keep their order in memory.
std::expected<void, IoError> write_index(FileWriter& out, const std::unordered_map<std::uint32_t, Track>& tracks,
                                         const std::unordered_map<std::uint32_t, std::vector<Posting>>& postings) {
    std::vector<const Track*> by_id;
    by_id.reserve(tracks.size());
    for (const auto& [id, track] : tracks) by_id.push_back(&track);
    std::sort(by_id.begin(), by_id.end(), [](const Track* a, const Track* b) { return a->id < b->id; });

    std::vector<std::uint32_t> hashes;
    hashes.reserve(postings.size());
    for (const auto& [hash, list] : postings) hashes.push_back(hash);
    std::sort(hashes.begin(), hashes.end());

#define TRY(expr)                        \
    if (auto ok = (expr); !ok) return ok
    TRY(out.write(kMagic.data(), kMagic.size()));
    TRY(out.put(kVersion));
    TRY(out.put(static_cast<std::uint32_t>(by_id.size())));
    for (const Track* track : by_id) {
        TRY(out.put(track->id));
        TRY(out.put(track->duration_ms));
        TRY(out.put(track->modified_ms));
        TRY(out.put(track->size));
        for (const std::string* text : {&track->path, &track->artist, &track->title, &track->release}) {
            TRY(out.text(storable_text(*text)));
        }
    }
    TRY(out.put(static_cast<std::uint32_t>(hashes.size())));
    for (const std::uint32_t hash : hashes) {
        const auto& list = postings.at(hash);
        TRY(out.put(hash));
        TRY(out.put(static_cast<std::uint32_t>(list.size())));
        // The fields follow the order of Posting's members, because load copies these bytes
        // directly into Posting objects. A change to the struct and a change here must go
        // together.
        for (const Posting& p : list) {
            TRY(out.put(p.track));
            TRY(out.put(p.t_ms));
            TRY(out.put(p.band));
            TRY(out.put(p.span));
        }
    }
#undef TRY
    // The writer does not flush when destroyed, so without this call the last part of the index
    // would be lost.
    return out.flush();
}

} // namespace

// Passes read_library a Loading object whose members fill the index as records arrive. On an error
// the half-filled index is discarded and only the error is returned.
std::expected<Index, FingerprintError> Index::load(const std::filesystem::path& path) {
    FileReader in;
    if (auto ok = in.open(path); !ok) return std::unexpected(ok.error());

    struct Loading {
        Index& index;

        void expect_tracks(std::uint64_t count) { index.tracks_.reserve(count); }
        void track(Track track) { index.file_track(std::move(track)); }
        void expect_lists(std::uint64_t count) { index.postings_.reserve(count); }

        std::expected<void, FingerprintError> list(FileReader& in, std::uint32_t hash, std::uint32_t count) {
            // Lists are never empty in memory: an empty record adds nothing.
            if (count == 0) return {};
            // A record's bytes are a Posting's: a list the file can hold is read in one piece.
            // One that it cannot hold is read record by record up to where the file ends.
            std::vector<Posting> list;
            // The count is widened before multiplying, so a huge value cannot wrap round and pass
            // as a small size.
            if (std::uint64_t{count} * kPostingRecord <= in.remaining()) {
                list.resize(count);
                if (auto ok = in.read_exact(reinterpret_cast<char*>(list.data()), count * kPostingRecord); !ok) {
                    return ok;
                }
            } else {
                // Reserves by the bytes left and not by the claimed count, so a count of
                // 4,000,000,000 in a short file does not ask for memory to match.
                list.reserve(in.remaining() / kPostingRecord);
                for (std::uint32_t k = 0; k < count; ++k) {
                    auto p = in.read<Posting>();
                    if (!p) return std::unexpected(std::move(p).error());
                    list.push_back(*p);
                }
            }
            for (const Posting& p : list) {
                // Keeps the bound one past the largest track id seen. It is 64 bits wide because
                // the largest 32-bit id plus one would not fit otherwise.
                index.posting_ids_end_ = std::max<std::uint64_t>(index.posting_ids_end_, std::uint64_t{p.track} + 1);
            }
            index.postings_[hash] = std::move(list);
            return {};
        }
    };
    Index index;
    Loading loading{index};
    if (auto ok = read_library(in, path, loading); !ok) return std::unexpected(ok.error());
    return index;
}

// Gives a sibling in the same folder: "music.idx" becomes "music.idx.partial". A fixed name stands
// in when the file name is empty or not valid UTF-8.
std::filesystem::path Index::partial_path(const std::filesystem::path& path) {
    std::string name = path.filename().native();
    if (name.empty() || !vantorell_base::is_utf8(name)) name = "library.dunrif";
    return path.parent_path() / (name + ".partial");
}

std::expected<void, FingerprintError> Index::save(const std::filesystem::path& link) const {
    // A library reached through a symbolic link stays a link: its target is replaced.
    const std::filesystem::path path = vantorell_base::replacement_target(link);
    // Every failure names the file; a refusal of the place names it already.
    const auto failed = [&](const FingerprintError& error) -> std::unexpected<FingerprintError> {
        const IoError* io = error.get<IoError>();
        if (io == nullptr || io->text().find(vantorell_base::path_text(path)) != std::string::npos) {
            return std::unexpected(error);
        }
        return std::unexpected(FingerprintError(IoError::with_message(
            fmt::format("could not write {}: {}", vantorell_base::path_text(path), io->text()), io->code())));
    };
    const std::filesystem::path folder = path.parent_path();
    // A bare file name has no parent folder and the root has no name of its own; neither needs
    // creating.
    if (!folder.empty() && !folder.filename().empty()) {
        std::error_code error;
        std::filesystem::create_directories(folder, error);
        if (error) return failed(IoError::from_errno(error.value()));
    }
    // The sibling's name is fixed, so that a run can find and remove what a killed one left.
    auto replacement = vantorell_base::Replacement::begin_at(path, partial_path(path));
    if (!replacement) {
        if (replacement.error().code() == EEXIST) {
            return std::unexpected(FingerprintError::index(
                fmt::format("{} is in the way: another run may be writing the library; remove it when none is",
                            vantorell_base::path_text(partial_path(path)))));
        }
        return failed(replacement.error());
    }
    FileWriter out(replacement->fd());
    // Failure returns before commit, which must come last, once write_index has flushed
    // everything.
    if (auto ok = write_index(out, tracks_, postings_); !ok) return failed(ok.error());
    if (auto ok = replacement->commit(); !ok) return failed(ok.error());
    return {};
}

template <class Pred>
void Index::drop_postings(Pred pred) {
    // Lists left empty are erased too, which keeps the rule that none is empty in memory. The
    // iterator comes from erase or from next, never from both.
    for (auto it = postings_.begin(); it != postings_.end();) {
        std::erase_if(it->second, pred);
        it = it->second.empty() ? postings_.erase(it) : std::next(it);
    }
}

// With ids in a modest range, a table of flags answers faster than the hash set.
void Index::drop_postings_of(const std::unordered_set<std::uint32_t>& ids) {
    if (ids.empty()) return;
    // One byte per id, so the table takes at most 64 MiB.
    constexpr std::uint64_t table_limit = std::uint64_t{1} << 26;
    if (posting_ids_end_ <= table_limit) {
        std::vector<char> going(static_cast<std::size_t>(posting_ids_end_), 0);
        bool any = false;
        for (const std::uint32_t id : ids) {
            // An id at or above the bound has no postings. If that holds for all of them, the scan
            // is skipped.
            if (id < posting_ids_end_) going[id] = any = true;
        }
        // Indexing needs no check, since the bound exceeds the track id of every posting.
        if (any) drop_postings([&going](const Posting& p) { return going[p.track] != 0; });
        return;
    }
    drop_postings([&ids](const Posting& p) { return ids.contains(p.track); });
}

// Removes the track and its path but leaves its postings, which the caller must drop. The path
// goes first because it is read from the track, and only if it still leads to this id.
void Index::forget_track(std::uint32_t id) {
    auto it = tracks_.find(id);
    if (it == tracks_.end()) return;
    if (auto path = paths_.find(it->second.path); path != paths_.end() && path->second == id) paths_.erase(path);
    tracks_.erase(it);
}

void Index::append_postings(std::uint32_t id, std::span<const Fingerprint> fingerprints) {
    posting_ids_end_ = std::max<std::uint64_t>(posting_ids_end_, std::uint64_t{id} + 1);
    for (const Fingerprint& f : fingerprints) {
        auto& list = postings_[f.hash];
        // A full list takes no more: further fingerprints with that hash are silently skipped.
        if (list.size() < kMaxPostings) list.push_back({id, f.t_ms, f.band, f.span});
    }
}

void Index::file_track(Track track) {
    const std::uint32_t id = track.id;
    next_id_ = std::max(next_id_, after(id));
    // A track filed again under a new path no longer answers to its old one.
    if (const auto earlier = tracks_.find(id); earlier != tracks_.end() && earlier->second.path != track.path) {
        if (const auto old = paths_.find(earlier->second.path); old != paths_.end() && old->second == id) {
            paths_.erase(old);
        }
    }
    // Must come before the move, which empties the path. An entry held by another id is
    // overwritten while that other track stays, so insert removes such a track beforehand.
    paths_[track.path] = id;
    tracks_.insert_or_assign(id, std::move(track));
}

void Index::insert(Track track, std::span<const Fingerprint> fingerprints) {
    const std::uint32_t id = track.id;
    // The path belongs to another track, which is removed with its postings so that one path leads
    // to one id.
    if (auto other = paths_.find(track.path); other != paths_.end() && other->second != id) {
        remove_many({other->second});
    }
    // Inserting an id again replaces its fingerprints. A new id has none, and skipping the scan
    // keeps a first indexing run linear in the library's size.
    if (id < posting_ids_end_) drop_postings([id](const Posting& p) { return p.track == id; });
    file_track(std::move(track));
    append_postings(id, fingerprints);
}

// Forgets the tracks one by one, then drops all their postings in a single scan.
void Index::remove_many(const std::unordered_set<std::uint32_t>& ids) {
    if (ids.empty()) return;
    for (const std::uint32_t id : ids) forget_track(id);
    drop_postings_of(ids);
}

void Index::replace_many(const std::unordered_set<std::uint32_t>& gone, std::vector<Filing> filings) {
    // Only plain updates and new paths go in one pass: each filing's path free or its own, no id or
    // path twice, and no filed id among the tracks that go.
    std::unordered_set<std::uint32_t> ids;
    // These views point into the filings' own strings, so they are consulted only before the
    // filings are moved from.
    std::unordered_set<std::string_view> paths;
    bool plain = true;
    for (const Filing& filing : filings) {
        const std::uint32_t id = filing.track.id;
        const auto owner = paths_.find(filing.track.path);
        // For example, if track 5 owns a path and a filing gives that path to id 9, the batch is
        // not plain, even when 5 is among those going.
        if ((owner != paths_.end() && owner->second != id) || gone.contains(id) || !ids.insert(id).second ||
            !paths.insert(filing.track.path).second) {
            plain = false;
            break;
        }
    }
    if (!plain) {
        remove_many(gone);
        // Filings are applied in order, so a later one wins over an earlier one with the same id
        // or path.
        for (Filing& filing : filings) insert(std::move(filing.track), filing.fingerprints);
        return;
    }

    for (const std::uint32_t id : gone) forget_track(id);
    // New ids have no postings to drop.
    std::unordered_set<std::uint32_t> going = gone;
    for (const std::uint32_t id : ids) {
        if (id < posting_ids_end_) going.insert(id);
    }
    // Must run before the loop below, or the postings just appended would be dropped with the old
    // ones.
    drop_postings_of(going);
    for (Filing& filing : filings) {
        const std::uint32_t id = filing.track.id;
        file_track(std::move(filing.track));
        append_postings(id, filing.fingerprints);
    }
}

std::uint64_t Index::fingerprint_count() const {
    std::uint64_t count = 0;
    for (const auto& [hash, list] : postings_) count += list.size();
    return count;
}

// An unknown hash gives an empty span. The span views the stored list, so it must not be kept
// across a change to the index.
std::span<const Posting> Index::postings(std::uint32_t hash) const {
    const auto it = postings_.find(hash);
    if (it == postings_.end()) return {};
    return it->second;
}

// Null for an unknown id; otherwise the pointer refers to the stored track and is good until that
// track is removed.
const Track* Index::track(std::uint32_t id) const {
    const auto it = tracks_.find(id);
    return it == tracks_.end() ? nullptr : &it->second;
}

std::optional<std::uint32_t> Index::id_of(const std::string& path) const {
    const auto it = paths_.find(path);
    if (it == paths_.end()) return std::nullopt;
    return it->second;
}

} // namespace vantorell_fingerprint
