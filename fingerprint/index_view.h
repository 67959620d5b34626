// A library file opened read-only, for the operations that only read the library (matching a
// recording, its totals). The file is read once from end to end, straight into memory of the
// view's own, and checked as strictly as Index::load checks it, with the same errors: its posting
// lists are then read in place in that copy, never copied again. Only the track records and a
// table of where each hash's list lies are built.
//
// What it answers is what Index::load of the same file answers: a later record of a hash replaces
// an earlier non-empty one, an empty record adds nothing, a later track record replaces an
// earlier one of its id.
//
// The copy is the view's own, so nothing another program does to the file afterwards (cutting it
// short, writing over it, replacing it) reaches what the view answers; a file changed while it is
// being read is refused (see index_format.h). A mapping of the file would not do: a file cut short
// makes every read of a mapped page past its new end fault, private mapping or not.
// Not synchronised; never changes once opened, so any number of readers may share one view.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <expected>
#include <filesystem>
#include <iterator>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "fingerprint/error.h"
#include "fingerprint/file_copy.h"
#include "fingerprint/index.h"

namespace vantorell_fingerprint {

// A hash's postings as the library file stores them: 12-byte records, in list order, at any
// alignment. Each record reads as a Posting.
class PostingRecords {
public:
    static constexpr std::size_t kRecordSize = 12;

    class iterator {
    public:
        using value_type = Posting;
        using difference_type = std::ptrdiff_t;
        using iterator_category = std::forward_iterator_tag;

        iterator() = default;
        explicit iterator(const char* at) : at_(at) {}
        Posting operator*() const {
            Posting p;
            std::memcpy(&p, at_, kRecordSize);
            return p;
        }
        iterator& operator++() {
            at_ += kRecordSize;
            return *this;
        }
        iterator operator++(int) {
            iterator was = *this;
            at_ += kRecordSize;
            return was;
        }
        bool operator==(const iterator&) const = default;

    private:
        const char* at_ = nullptr;
    };

    PostingRecords() = default;
    PostingRecords(const char* records, std::size_t count) : records_(records), count_(count) {}

    std::size_t size() const { return count_; }
    bool empty() const { return count_ == 0; }
    const char* data() const { return records_; }
    Posting operator[](std::size_t i) const { return *iterator(records_ + i * kRecordSize); }
    iterator begin() const { return iterator(records_); }
    iterator end() const { return iterator(records_ + count_ * kRecordSize); }

private:
    const char* records_ = nullptr;
    std::size_t count_ = 0;
};

// What a library file holds, counted as a view of it counts.
struct LibraryTotals {
    std::size_t tracks = 0;
    std::uint64_t fingerprints = 0;
};

class IndexView {
public:
    // Reads and checks the library file. Errors are those of Index::load for the same file.
    static std::expected<IndexView, FingerprintError> open(const std::filesystem::path& path);
    // The totals of the library file, read and checked as open does, without keeping a copy of
    // its lists.
    static std::expected<LibraryTotals, FingerprintError> totals(const std::filesystem::path& path);

    IndexView(IndexView&&) noexcept = default;
    IndexView& operator=(IndexView&&) noexcept = default;
    IndexView(const IndexView&) = delete;
    IndexView& operator=(const IndexView&) = delete;

    std::size_t track_count() const { return tracks_.track_count(); }
    std::uint64_t fingerprint_count() const { return fingerprints_; }

    // The postings of a hash in list order (empty when the hash has none).
    PostingRecords postings(std::uint32_t hash) const;
    // The track of an id, or null.
    const Track* track(std::uint32_t id) const { return tracks_.track(id); }
    // The id filed under a path.
    std::optional<std::uint32_t> id_of(const std::string& path) const { return tracks_.id_of(path); }
    const std::unordered_map<std::uint32_t, Track>& tracks() const { return tracks_.tracks(); }
    std::uint32_t next_id() const { return tracks_.next_id(); }

private:
    // Where one hash's list lies in the file.
    struct List {
        std::uint32_t hash;
        std::uint32_t count;
        std::uint64_t offset;
    };

    IndexView() = default;
    static std::expected<IndexView, FingerprintError> read(const std::filesystem::path& path, bool keep_lists);

    FileCopy file_;   // the whole file (empty when it has no lists or they are not kept)
    Index tracks_;                  // the track records, without postings
    std::vector<List> lists_;       // ascending hash, one per hash, never empty
    std::vector<std::uint32_t> by_hash_;  // hash -> position in lists_ + 1 (0: none), when hashes are small
    std::uint64_t fingerprints_ = 0;
};

} // namespace vantorell_fingerprint
