// A library file opened read-only, for the operations that only read the library (its totals,
// matching a recording). The file is read once from end to end and checked as strictly as
// Index::load checks it, with the same errors, then mapped into memory: its posting lists are read
// in place, never copied. Only the track records and a table of where each hash's list lies are
// built.
//
// What it answers is what Index::load of the same file answers: a later record of a hash replaces
// an earlier non-empty one, an empty record adds nothing, a later track record replaces an
// earlier one of its id.
//
// The mapping stays valid while the library is replaced by a save (a new file renamed over the
// old one); a file cut short in place by another program while it is open would fault.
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

class IndexView {
public:
    // Maps and checks the library file. Errors are those of Index::load for the same file.
    static std::expected<IndexView, FingerprintError> open(const std::filesystem::path& path);

    IndexView(IndexView&& other) noexcept;
    IndexView& operator=(IndexView&& other) noexcept;
    IndexView(const IndexView&) = delete;
    IndexView& operator=(const IndexView&) = delete;
    ~IndexView();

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
    void release();

    const char* bytes_ = nullptr;   // the file's hash records mapped (null when it has no lists)
    std::size_t size_ = 0;
    Index tracks_;                  // the track records, without postings
    std::vector<List> lists_;       // ascending hash, one per hash, never empty
    std::vector<std::uint32_t> by_hash_;  // hash -> position in lists_ + 1 (0: none), when hashes are small
    std::uint64_t fingerprints_ = 0;
};

} // namespace vantorell_fingerprint
