#include "fingerprint/index_view.h"

#include <algorithm>
#include <utility>

#include "base/error.h"
#include "fingerprint/index_format.h"

namespace vantorell_fingerprint {
namespace {

using vantorell_base::IoError;
using namespace index_format;

static_assert(PostingRecords::kRecordSize == kPostingRecord);

// Hashes below this are found through a table indexed by hash (4 bytes a hash); fingerprints'
// hashes lie far below it. A file with larger ones is searched by halving.
constexpr std::uint32_t kDirectHashes = std::uint32_t{1} << 20;

} // namespace

std::expected<IndexView, FingerprintError> IndexView::open(const std::filesystem::path& path) {
    return read(path, true);
}

std::expected<LibraryTotals, FingerprintError> IndexView::totals(const std::filesystem::path& path) {
    auto view = read(path, false);
    if (!view) return std::unexpected(std::move(view).error());
    return LibraryTotals{view->track_count(), view->fingerprint_count()};
}

std::expected<IndexView, FingerprintError> IndexView::read(const std::filesystem::path& path, bool keep_lists) {
    FileReader in;
    if (auto ok = in.open(path); !ok) return std::unexpected(ok.error());
    // Read whole into the view's own memory at once: no buffer between, and checking a big
    // library's hash records, one on nearly every page, walks memory already filled.
    FileCopy file;
    if (keep_lists) {
        auto copy = in.copy_whole_file(path);
        if (!copy) return std::unexpected(copy.error());
        file = std::move(*copy);
    }

    IndexView view;
    struct Opening {
        IndexView& view;
        bool ascending = true;

        void expect_tracks(std::uint64_t count) { view.tracks_.tracks_.reserve(count); }
        void track(Track track) { view.tracks_.file_track(std::move(track)); }
        void expect_lists(std::uint64_t count) { view.lists_.reserve(count); }

        std::expected<void, FingerprintError> list(FileReader& in, std::uint32_t hash, std::uint32_t count) {
            const std::uint64_t offset = in.position();
            if (auto ok = in.skip(std::uint64_t{count} * kPostingRecord); !ok) return ok;
            // An empty record adds nothing, as in a loaded index.
            if (count == 0) return {};
            if (!view.lists_.empty() && view.lists_.back().hash >= hash) ascending = false;
            view.lists_.push_back({hash, count, offset});
            return {};
        }
    };
    Opening opening{view};
    if (auto ok = read_library(in, path, opening); !ok) return std::unexpected(ok.error());
    const bool ascending = opening.ascending;

    // Files this program writes list each hash once, in ascending order. Any other order loads
    // too: the last record of a hash is the one that counts.
    if (!ascending) {
        std::ranges::stable_sort(view.lists_, {}, &List::hash);
        std::size_t kept = 0;
        for (std::size_t i = 0; i < view.lists_.size(); ++i) {
            if (i + 1 < view.lists_.size() && view.lists_[i + 1].hash == view.lists_[i].hash) continue;
            view.lists_[kept++] = view.lists_[i];
        }
        view.lists_.resize(kept);
    }
    // The lists are read where they lie in the copy.
    if (!view.lists_.empty()) view.file_ = std::move(file);
    for (const List& list : view.lists_) view.fingerprints_ += list.count;
    if (keep_lists && !view.lists_.empty() && view.lists_.back().hash < kDirectHashes) {
        view.by_hash_.assign(std::size_t{view.lists_.back().hash} + 1, 0);
        for (std::size_t i = 0; i < view.lists_.size(); ++i) {
            view.by_hash_[view.lists_[i].hash] = static_cast<std::uint32_t>(i + 1);
        }
    }
    return view;
}

PostingRecords IndexView::postings(std::uint32_t hash) const {
    const List* list = nullptr;
    if (!by_hash_.empty()) {
        if (hash < by_hash_.size() && by_hash_[hash] != 0) list = &lists_[by_hash_[hash] - 1];
    } else {
        const auto it = std::ranges::lower_bound(lists_, hash, {}, &List::hash);
        if (it != lists_.end() && it->hash == hash) list = &*it;
    }
    if (list == nullptr) return {};
    return {file_.data() + list->offset, list->count};
}

} // namespace vantorell_fingerprint
