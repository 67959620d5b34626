// The fingerprint index of the user's music: one Track per indexed file and its fingerprints,
// filed by hash as postings. It lives in memory for one operation; the library file is its only
// persistent form, and this component owns that file's format:
//
//   "DUNRIF02", u32 version (2), u32 T, T track records in ascending id, u32 H, H hash records in
//   ascending hash; little-endian, no padding. A text is a u32 byte length and that many bytes of
//   UTF-8. Track: u32 id, u32 duration_ms, u64 modified_ms, u64 size, path, artist, title,
//   release. Hash record: u32 hash, u32 n, n postings of u32 track, u32 t_ms, u16 band, u16 span.
//
// Not synchronised: one writer, or any number of readers.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "fingerprint/error.h"
#include "fingerprint/extract.h"

namespace vantorell_fingerprint {

// One indexed music file.
struct Track {
    std::uint32_t id = 0;          // 1 or more
    std::string path;              // canonical path, unique within the index
    std::string artist;
    std::string title;
    std::string release;
    std::uint64_t modified_ms = 0; // modification time since the Unix epoch, 0 when unknown
    std::uint64_t size = 0;        // file length in bytes
    std::uint32_t duration_ms = 0; // decoded length of the audio

    bool operator==(const Track&) const = default;
};

// One stored fingerprint, filed under its hash.
struct Posting {
    std::uint32_t track = 0;
    std::uint32_t t_ms = 0;
    std::uint16_t band = 0;
    std::uint16_t span = 0;

    bool operator==(const Posting&) const = default;
};

class Index {
public:
    // The most postings kept under one hash; further fingerprints with that hash are dropped.
    static constexpr std::size_t kMaxPostings = 4096;

    // An empty index: no tracks, next_id 1.
    Index() = default;

    static std::expected<Index, FingerprintError> load(const std::filesystem::path& path);
    // Writes a ".partial" sibling and renames it over `path`; on failure `path` is untouched.
    // The sibling is created afresh: when one is already there (another writer, or one that
    // was killed), saving fails and leaves it alone.
    std::expected<void, FingerprintError> save(const std::filesystem::path& path) const;
    // The sibling that save writes before renaming it over `path`.
    static std::filesystem::path partial_path(const std::filesystem::path& path);

    // Files a track and its fingerprints under track.id, replacing any earlier entry of that id
    // and any other track filed under the same path.
    void insert(Track track, std::span<const Fingerprint> fingerprints);
    // Removes the tracks, their paths and their postings; ids not present are ignored.
    void remove_many(const std::unordered_set<std::uint32_t>& ids);

    // One track to file with its fingerprints.
    struct Filing {
        Track track;
        std::vector<Fingerprint> fingerprints;
    };
    // remove_many(gone), then insert() of each filing in order, in one pass over the postings for
    // all the ids whose postings go, instead of one pass per track filed again. Where a list is
    // full (kMaxPostings), the postings that go make room for the new ones first. Filings with a
    // repeated id or path, or a path filed under another id, are inserted one by one.
    void replace_many(const std::unordered_set<std::uint32_t>& gone, std::vector<Filing> filings);

    std::size_t track_count() const { return tracks_.size(); }
    std::uint64_t fingerprint_count() const;

    // The postings of a hash in insertion order (empty when the hash has none).
    std::span<const Posting> postings(std::uint32_t hash) const;
    // The track of an id, or null.
    const Track* track(std::uint32_t id) const;
    // The id filed under a path.
    std::optional<std::uint32_t> id_of(const std::string& path) const;

    const std::unordered_map<std::uint32_t, Track>& tracks() const { return tracks_; }
    // The id the indexing run gives the next new path: above every id filed, never below 1.
    std::uint32_t next_id() const { return next_id_; }

private:
    friend class IndexView;  // files the track records of a library it reads the way load does

    void file_track(Track track);
    template <class Pred>
    void drop_postings(Pred pred);
    void drop_postings_of(const std::unordered_set<std::uint32_t>& ids);
    void forget_track(std::uint32_t id);
    void append_postings(std::uint32_t id, std::span<const Fingerprint> fingerprints);

    std::unordered_map<std::uint32_t, Track> tracks_;
    std::unordered_map<std::string, std::uint32_t> paths_;
    std::unordered_map<std::uint32_t, std::vector<Posting>> postings_;
    std::uint32_t next_id_ = 1;
    std::uint64_t posting_ids_end_ = 0;  // every posting's track id lies below this
};

} // namespace vantorell_fingerprint
