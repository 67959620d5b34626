#include "fingerprint/identify.h"

#include <sys/mman.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <map>
#include <new>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/numeric.h"
#include "fingerprint/parallel.h"
#include "fingerprint/vote_places.h"

namespace vantorell_fingerprint::identify {
namespace {

constexpr double min_span_ratio = 0.86;
constexpr double max_span_ratio = 1.16;
// How close a runner-up must be to the leader to count as the same recording.
constexpr std::uint32_t same_length_ms = 1000;
constexpr double same_ratio = 0.02;
constexpr std::uint32_t unknown_slot = std::numeric_limits<std::uint32_t>::max();

// The vote tables of the open windows for one block of tracks: small enough for the
// processor's own cache, where counting is cheap; main memory is far slower at random access.
constexpr std::size_t table_budget_bytes = std::size_t{512} << 10;
// Beyond this a dense table would not pay off; every vote then goes to the spill map.
constexpr std::size_t dense_limit_bytes = std::size_t{1} << 30;

struct Window {
    std::uint64_t start = 0;
    std::uint64_t end = 0;
};

// Windows [w, min(w + window, duration)) every `hop` from 0; the last one reaches the end.
std::vector<Window> windows_of(std::uint64_t duration, std::uint64_t window, std::uint64_t hop) {
    std::vector<Window> windows;
    std::uint64_t w = 0;
    while (true) {
        const std::uint64_t reach = vantorell_base::saturating_add(w, window);
        windows.push_back({w, std::min(reach, duration)});
        if (reach >= duration) break;
        w = vantorell_base::saturating_add(w, hop);
        if (w >= duration) break;
    }
    return windows;
}

// The stored spans s for which 0.86 <= s / query <= 1.16 in double precision, as a closed
// interval (empty when lo > hi). The bounds are found exactly, so that the hot loop compares
// integers and gives the same answer as the division.
struct SpanRange {
    std::uint32_t lo = 1;
    std::uint32_t hi = 0;
    bool contains(std::uint32_t span) const { return span - lo <= hi - lo && lo <= hi; }
};

SpanRange matching_spans(std::uint16_t query) {
    const double q = query;
    const auto fits_low = [q](std::uint32_t s) { return static_cast<double>(s) / q >= min_span_ratio; };
    const auto fits_high = [q](std::uint32_t s) { return static_cast<double>(s) / q <= max_span_ratio; };
    auto lo = std::max<std::uint32_t>(1, static_cast<std::uint32_t>(std::ceil(min_span_ratio * q)));
    while (lo > 1 && fits_low(lo - 1)) --lo;
    while (!fits_low(lo)) ++lo;
    auto hi = static_cast<std::uint32_t>(std::floor(max_span_ratio * q));
    while (fits_high(hi + 1)) ++hi;
    while (hi > 0 && !fits_high(hi)) --hi;
    return {lo, std::min<std::uint32_t>(hi, std::numeric_limits<std::uint16_t>::max())};
}

double span_ratio(std::uint16_t stored, std::uint16_t query) {
    return static_cast<double>(stored) / static_cast<double>(query);
}

// floor(offset / 400) as a signed 64-bit number, saturating. The quotient is rounded once, by
// the division; the common case then truncates and steps down for negative fractions, which is
// the same floor without a library call.
inline std::int64_t bucket_of(double offset) {
    const double q = offset / bucket_ms;
    if (q > -4.0e18 && q < 4.0e18) {
        const auto i = static_cast<std::int64_t>(q);
        return static_cast<double>(i) > q ? i - 1 : i;
    }
    return vantorell_base::saturating_cast<std::int64_t>(std::floor(q));
}

// One track's standing in a window: its votes (the peak bucket and both neighbours) and, for
// a track that led at some point, the mean offset and ratio of those votes.
struct Ranked {
    bool present = false;
    std::uint64_t votes = 0;
    std::uint32_t id = 0;
    std::int64_t peak = 0;
    double offset = 0.0;
    double ratio = 1.0;
};

// More votes first, then the lower track id.
bool ahead(const Ranked& a, const Ranked& b) {
    return a.votes > b.votes || (a.votes == b.votes && a.id < b.id);
}

// The leading tracks of a window, best first. More than two are kept so that copies of the
// leader (the same recording filed twice) can be passed over when the leader is tested
// against its rival.
constexpr std::size_t kept_leaders = 8;

struct Leaders {
    std::array<Ranked, kept_leaders> at;
    std::size_t count = 0;

    // Whether `r` would be kept; a kept track needs its mean offset and ratio.
    bool would_keep(const Ranked& r) const { return count < kept_leaders || ahead(r, at[count - 1]); }

    void offer(const Ranked& r) {
        if (!would_keep(r)) return;
        std::size_t i = count < kept_leaders ? count++ : count - 1;
        for (; i > 0 && ahead(r, at[i - 1]); --i) at[i] = at[i - 1];
        at[i] = r;
    }
};

// Dense numbering of the index's tracks in ascending id order.
class Slots {
public:
    template <class Library>
    explicit Slots(const Library& index) {
        ids_.reserve(index.tracks().size());
        for (const auto& [id, track] : index.tracks()) ids_.push_back(id);
        std::sort(ids_.begin(), ids_.end());
        const std::uint64_t top = ids_.empty() ? 0 : std::uint64_t{ids_.back()} + 1;
        if (top <= std::max<std::uint64_t>(std::uint64_t{ids_.size()} * 16, 1u << 20)) {
            dense_.assign(top, unknown_slot);
            for (std::uint32_t s = 0; s < ids_.size(); ++s) dense_[ids_[s]] = s;
        }
    }

    std::size_t count() const { return ids_.size(); }
    std::uint32_t id(std::uint32_t slot) const { return ids_[slot]; }

    std::uint32_t slot_of(std::uint32_t id) const {
        if (!dense_.empty() || ids_.empty()) return id < dense_.size() ? dense_[id] : unknown_slot;
        const auto it = std::lower_bound(ids_.begin(), ids_.end(), id);
        return it != ids_.end() && *it == id ? static_cast<std::uint32_t>(it - ids_.begin()) : unknown_slot;
    }

private:
    std::vector<std::uint32_t> ids_;
    std::vector<std::uint32_t> dense_;
};

// Each hash's postings. A loaded library keeps its lists in a hash map, which a long recording
// asks millions of times, so they are first laid out in a flat table (a probe has 18 bits); the
// file view's own table is flat already.
template <class Library>
class PostingLists {
public:
    using List = decltype(std::declval<const Library&>().postings(0));

    PostingLists(const Library& index, std::size_t probes) : index_(index) {
        if constexpr (std::is_same_v<Library, Index>) {
            if (probes < probe_hashes_count) return;
            table_.resize(probe_hashes_count);
            for (std::uint32_t hash = 0; hash < probe_hashes_count; ++hash) table_[hash] = index.postings(hash);
        }
    }

    List operator[](std::uint32_t hash) const {
        return hash < table_.size() ? table_[hash] : index_.postings(hash);
    }

private:
    static constexpr std::uint32_t probe_hashes_count = 1u << 18;
    const Library& index_;
    std::vector<List> table_;
};

// One (track, bucket) count of a window: the count and the visit that last counted it (older
// than the window's first visit: stale). Narrow cells take half the room, so a block's tables hold
// twice the tracks; they serve whenever no window holds `most_visits` fingerprints or more.
struct WideCell {
    std::uint32_t count = 0;
    std::uint32_t stamp = 0;
    static constexpr std::uint32_t last_visit = 0xFFFFFFFFu;
    static constexpr std::uint32_t most_visits = 0x0FFFFFFFu;
};
struct NarrowCell {
    std::uint16_t count = 0;
    std::uint16_t stamp = 0;
    static constexpr std::uint32_t last_visit = 0xFFFFu;
    static constexpr std::uint32_t most_visits = 0x4000u;
};

struct SpillKey {
    std::uint32_t id;
    std::int64_t bucket;
    bool operator==(const SpillKey&) const = default;
};

struct SpillHash {
    std::size_t operator()(const SpillKey& k) const {
        return std::hash<std::uint64_t>{}(static_cast<std::uint64_t>(k.bucket) * 0x9E3779B97F4A7C15ull ^ k.id);
    }
};

// The vote counts of one open window for the tracks of one block: a dense table of
// (track, bucket) cells around every track's length, and a spill map for what falls outside
// (offsets far from the track, tracks missing from the track table). A "visit" is one
// fingerprint voting in this window: a cell already stamped with the current visit has had
// this fingerprint's vote. Stamps older than the window's first visit mark stale cells, so
// nothing is cleared between windows or blocks.
//
// Each track's peak (the highest count, the lowest bucket among equal counts) is kept as one
// number, count above and the complement of the cell's place below, so that noting a count is a
// maximum without a branch. Every cell's count is noted as it is reached, so the largest noted
// number is the peak of the window's final counts.
//
// The tables of the windows open at once share their cells, interleaved: table `lane` of
// `stride` holds bucket b of block slot `local` at local x row + (b - first) x stride + lane,
// where a window's first bucket moves on by about its start's distance in buckets. A vote's
// bucket moves on by about as much from one window to the next, so the cells one vote counts in
// its windows lie side by side, mostly in one cache line.
template <class Cell>
class VoteTable {
public:
    VoteTable(Cell* cells, std::size_t cell_count, std::size_t slots, std::size_t buckets, std::size_t stride,
              std::size_t lane)
        : buckets_(buckets), stride_(stride), lane_(lane), row_(buckets * stride), cells_(cells),
          cell_count_(cell_count), best_(slots) {}

    // Starts an empty window whose buckets begin at `first_bucket`: one whose visits all have
    // stamps above every cell's.
    void open(std::int64_t first_bucket) {
        first_bucket_ = first_bucket;
        places_fit_ = buckets_ > 0 && first_bucket >= std::numeric_limits<std::int32_t>::min() &&
                      first_bucket + static_cast<std::int64_t>(buckets_) <= std::numeric_limits<std::int32_t>::max();
        if (visit_ > Cell::last_visit - Cell::most_visits) {
            for (std::size_t i = lane_; i < cell_count_; i += stride_) cells_[i] = Cell{};
            visit_ = 0;
        }
        std::fill(best_.begin(), best_.end(), 0);
        spill_.clear();
        spill_best_.clear();
        known_spilled_ = false;
        window_first_visit_ = visit_ + 1;
    }

    std::uint32_t next_visit() { return ++visit_; }

    // Whether the vote of a track with a slot for `bucket` has a dense cell; if so, its place.
    bool dense(std::uint32_t local, std::int64_t bucket, std::uint32_t& out) const {
        const std::uint64_t at = static_cast<std::uint64_t>(bucket) - static_cast<std::uint64_t>(first_bucket_);
        if (bucket < first_bucket_ || at >= buckets_) return false;
        out = static_cast<std::uint32_t>(local * row_ + at * stride_ + lane_);
        return true;
    }

    // Counts the dense votes of one visit, each unless this visit has already voted for the cell:
    // vote i for cell `at[i]` of the track in block slot `local[i]`.
    void count(const std::uint32_t* at, const std::uint32_t* local, std::size_t n, std::uint32_t visit) {
        Cell* const cells = cells_;
        std::uint64_t* const best = best_.data();
        const std::uint32_t first = window_first_visit_;
        for (std::size_t i = 0; i < n; ++i) {
            const std::uint32_t index = at[i];
            Cell& cell = cells[index];
            const Cell c = cell;
            // A stale cell starts again at one; a cell this visit has counted keeps its count.
            const std::uint32_t kept = c.stamp >= first ? c.count : 0;
            const std::uint32_t count = kept + (c.stamp != visit ? 1u : 0u);
            cell.count = static_cast<decltype(c.count)>(count);
            cell.stamp = static_cast<decltype(c.stamp)>(visit);
            const std::uint64_t key = std::uint64_t{count} << 32 | (0xFFFFFFFFu - index);
            best[local[i]] = std::max(best[local[i]], key);
        }
    }

    // The places of a run of votes (dense_places) for the tracks in block slots `local`: false
    // when some vote falls outside the dense table.
    bool places(const double* stored, const double* ratio, const std::uint32_t* local, std::size_t n, double rel,
                std::uint32_t* place) const {
        const DenseTable table{static_cast<std::int32_t>(first_bucket_), static_cast<std::uint32_t>(buckets_),
                               static_cast<std::uint32_t>(row_), static_cast<std::uint32_t>(stride_),
                               static_cast<std::uint32_t>(lane_)};
        return places_fit_ && dense_places(stored, ratio, local, n, rel, table, place);
    }

    // Counts a vote outside the dense table unless this visit has already voted for the (track,
    // bucket) pair. `local` is the track's slot within the block, or unknown_slot for an id
    // without a track.
    __attribute__((noinline)) void vote_spilled(std::uint32_t local, std::uint32_t id, std::int64_t bucket,
                                                std::uint32_t visit) {
        WideCell* cell = &spill_[SpillKey{id, bucket}];
        if (cell->stamp == visit) return;
        const std::uint32_t count = cell->stamp >= window_first_visit_ ? cell->count + 1 : 1;
        cell->count = count;
        cell->stamp = visit;
        known_spilled_ = known_spilled_ || local != unknown_slot;
        auto [it, fresh] = spill_best_.try_emplace(id, SpillBest{count, bucket, local});
        if (!fresh && (count > it->second.count || (count == it->second.count && bucket < it->second.bucket))) {
            it->second.count = count;
            it->second.bucket = bucket;
        }
    }

    // Offers every track that voted to `ranking`; `means(who, ranked)` fills in the mean offset
    // and ratio of a track about to be kept. `who` is the block slot, or the id of a track without
    // one. The table then starts the next window, whose buckets begin at `next_first_bucket`.
    template <class Means>
    void close(const Slots& slots, std::uint32_t first_slot, Leaders& ranking, Means&& means,
               std::int64_t next_first_bucket) {
        for (std::uint32_t local = 0; local < best_.size(); ++local) {
            const std::uint64_t key = best_[local];
            if (key == 0 && !known_spilled_) continue;
            const std::uint32_t id = slots.id(first_slot + local);
            std::uint32_t count = static_cast<std::uint32_t>(key >> 32);
            std::int64_t peak = 0;
            if (key != 0) {
                const std::uint32_t index = 0xFFFFFFFFu - static_cast<std::uint32_t>(key);
                peak = first_bucket_ + static_cast<std::int64_t>((index - local * row_ - lane_) / stride_);
            }
            if (known_spilled_) {
                const auto it = spill_best_.find(id);
                if (it != spill_best_.end() && it->second.local == local &&
                    (count == 0 || it->second.count > count ||
                     (it->second.count == count && it->second.bucket < peak))) {
                    count = it->second.count;
                    peak = it->second.bucket;
                }
            }
            if (count == 0) continue;
            Ranked r = rank(local, id, peak);
            if (!ranking.would_keep(r)) continue;
            means(local, r);
            ranking.offer(r);
        }
        for (const auto& [id, best] : spill_best_) {
            if (best.local != unknown_slot) continue;
            Ranked r = rank(unknown_slot, id, best.bucket);
            if (!ranking.would_keep(r)) continue;
            means(id, r);
            ranking.offer(r);
        }
        open(next_first_bucket);
    }

private:
    struct SpillBest {
        std::uint32_t count;
        std::int64_t bucket;
        std::uint32_t local;
    };

    std::uint32_t count_at(std::uint32_t local, std::uint32_t id, std::int64_t bucket) const {
        const std::uint64_t at = static_cast<std::uint64_t>(bucket) - static_cast<std::uint64_t>(first_bucket_);
        if (local != unknown_slot && bucket >= first_bucket_ && at < buckets_) {
            const Cell& cell = cells_[local * row_ + at * stride_ + lane_];
            return cell.stamp >= window_first_visit_ ? cell.count : 0;
        }
        const auto it = spill_.find(SpillKey{id, bucket});
        return it != spill_.end() && it->second.stamp >= window_first_visit_ ? it->second.count : 0;
    }

    Ranked rank(std::uint32_t local, std::uint32_t id, std::int64_t peak) const {
        std::uint64_t votes = count_at(local, id, peak);
        if (peak > std::numeric_limits<std::int64_t>::min()) votes += count_at(local, id, peak - 1);
        if (peak < std::numeric_limits<std::int64_t>::max()) votes += count_at(local, id, peak + 1);
        return {true, votes, id, peak, 0.0, 1.0};
    }

    std::size_t buckets_;
    std::size_t stride_;
    std::size_t lane_;
    std::size_t row_;
    std::int64_t first_bucket_ = 0;
    bool places_fit_ = false;  // the window's buckets lie within 32-bit integers
    Cell* cells_;
    std::size_t cell_count_;
    std::vector<std::uint64_t> best_;  // per slot: count << 32 | ~place of the peak cell; 0: no vote
    std::unordered_map<SpillKey, WideCell, SpillHash> spill_;
    std::unordered_map<std::uint32_t, SpillBest> spill_best_;  // per id: the peak of its spilled votes
    bool known_spilled_ = false;  // some track with a slot has spilled votes
    std::uint32_t visit_ = 0;
    std::uint32_t window_first_visit_ = 1;
};

// A filed vote (vote_places.h) is eight bytes: a chunk's votes are written once and read once,
// and on all cores the memory they take is touched afresh by every lane. Which fingerprint cast
// it is kept once per run of votes.
static_assert(sizeof(Vote) == 8);

// The votes one fingerprint filed under a block, from `first` to the next run's first.
struct Run {
    std::uint32_t print;  // index of the recording's fingerprint
    std::uint32_t first;  // its first vote in the block's list
};
// A block never holds more tracks than a 16-bit slot can number (see layout_of).
static_assert(table_budget_bytes / 16 <= std::size_t{1} << 16);

// Where a ranker's filing pages come from: anonymous memory in regions aligned to 2 MiB and
// offered to the kernel for transparent huge pages, so that touching a region for the first time
// faults once per 2 MiB instead of once per 4 KiB (each lane touches about a hundred megabytes
// against 10,000 tracks; in 4-KiB pages that was hundreds of thousands of faults a run). Pages given back are handed out again before new
// memory is touched, so a ranker holds about one chunk's votes; the regions go with the pool.
class PagePool {
public:
    static constexpr std::size_t page_bytes = std::size_t{32} << 10;

    PagePool() = default;
    PagePool(const PagePool&) = delete;
    PagePool& operator=(const PagePool&) = delete;
    ~PagePool() {
        for (const auto& [at, bytes] : regions_) ::munmap(at, bytes);
    }

    void* take() {
        if (!free_.empty()) {
            void* page = free_.back();
            free_.pop_back();
            return page;
        }
        if (static_cast<std::size_t>(end_ - next_) < page_bytes) map_region();
        void* page = next_;
        next_ += page_bytes;
        return page;
    }
    void give_back(void* page) { free_.push_back(page); }

private:
    static constexpr std::size_t huge_bytes = std::size_t{2} << 20;
    static constexpr std::size_t region_bytes = std::size_t{32} << 20;

    void map_region() {
        regions_.reserve(regions_.size() + 1);
        const std::size_t bytes = region_bytes + huge_bytes;
        void* at = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (at == MAP_FAILED) throw std::bad_alloc();
        regions_.emplace_back(at, bytes);
        const std::uintptr_t start = (reinterpret_cast<std::uintptr_t>(at) + huge_bytes - 1) & ~(huge_bytes - 1);
        next_ = reinterpret_cast<char*>(start);
        end_ = next_ + region_bytes;
        // Only a hint: where huge pages are not to be had, the region is paged as any other.
        ::madvise(next_, region_bytes, MADV_HUGEPAGE);
    }

    std::vector<std::pair<void*, std::size_t>> regions_;
    std::vector<void*> free_;
    char* next_ = nullptr;
    char* end_ = nullptr;
};

// The votes filed under one block, in pages from the ranker's pool: filing a vote is a store and
// a count, and a list that outgrows its pages takes another without moving (or clearing) what
// it holds. Emptied, the list gives its pages back, so the ranker holds about one chunk's votes
// however they fall on the blocks.
class VoteList {
public:
    static constexpr std::size_t page_bits = 12;
    static constexpr std::size_t page_votes = std::size_t{1} << page_bits;
    static_assert(page_votes * sizeof(Vote) == PagePool::page_bytes);

    explicit VoteList(PagePool& pool) : pool_(&pool) {}

    void clear() {
        for (Vote* page : pages_) pool_->give_back(page);
        pages_.clear();
        runs_.clear();
        run_first_ = 0;
        size_ = 0;
        fill_ = page_votes;
    }
    void push(const Vote& vote) {
        if (fill_ == page_votes) next_page();
        tail_[fill_++] = vote;
        ++size_;
    }
    // The votes pushed since the last call, if any, were fingerprint `print`'s.
    void end_run(std::uint32_t print) {
        if (size_ == run_first_) return;
        runs_.push_back({print, run_first_});
        run_first_ = static_cast<std::uint32_t>(size_);
    }
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    const Vote& operator[](std::size_t i) const { return pages_[i >> page_bits][i & (page_votes - 1)]; }
    // Calls f(votes, count, at) for each stretch of votes from..to that lies on one page.
    template <class F>
    void stretches(std::size_t from, std::size_t to, F&& f) const {
        while (from < to) {
            const std::size_t on_page = std::min(to - from, page_votes - (from & (page_votes - 1)));
            f(&(*this)[from], on_page, from);
            from += on_page;
        }
    }
    const std::vector<Run>& runs() const { return runs_; }
    // Where run r's votes end.
    std::size_t run_end(std::size_t r) const { return r + 1 < runs_.size() ? runs_[r + 1].first : size_; }

private:
    __attribute__((noinline)) void next_page() {
        pages_.reserve(pages_.size() + 1);
        tail_ = static_cast<Vote*>(pool_->take());
        pages_.push_back(tail_);
        fill_ = 0;
    }

    PagePool* pool_;
    std::vector<Vote*> pages_;
    std::vector<Run> runs_;
    std::uint32_t run_first_ = 0;  // the first vote not yet in a run
    Vote* tail_ = nullptr;
    std::size_t fill_ = page_votes;  // votes on the last page
    std::size_t size_ = 0;
};

// n / d for any 32-bit n by a multiplication: with m = ceil(2^64 / d), n / d is the high 64 bits
// of m * n (exact for every 32-bit n and d, as 64 >= 32 + log2 d).
class Divider {
public:
    explicit Divider(std::uint32_t d) : d_(d), m_(d > 1 ? ~std::uint64_t{0} / d + 1 : 0) {}
    std::uint32_t quotient(std::uint32_t n) const {
        if (d_ == 1) return n;
        return static_cast<std::uint32_t>((static_cast<unsigned __int128>(m_) * n) >> 64);
    }
    std::uint32_t divisor() const { return d_; }

private:
    std::uint32_t d_;
    std::uint64_t m_;
};

// Where in `list` the postings whose span lies in `spans` are, in list order, written to `out`
// (room for the whole list); returns how many. Only the spans are read, every place is written
// and the count moves on only for those that pass, so the test costs no branch.
template <class List>
std::size_t passing_spans(const List& list, const SpanRange& spans, std::uint32_t* out) {
    static_assert(sizeof(Posting) == 12 && offsetof(Posting, span) == 10);
    const char* span = reinterpret_cast<const char*>(list.data()) + offsetof(Posting, span);
    const std::uint32_t lo = spans.lo;
    const std::uint32_t width = spans.hi - spans.lo;
    const std::size_t count = list.size();
    std::size_t n = 0;
    for (std::size_t i = 0; i < count; ++i, span += sizeof(Posting)) {
        std::uint16_t s;
        std::memcpy(&s, span, sizeof s);
        out[n] = static_cast<std::uint32_t>(i);
        n += static_cast<std::uint32_t>(s - lo) <= width;
    }
    return n;
}

// The fingerprints with start <= t_ms < end in a list sorted by t_ms.
std::span<const Fingerprint> prints_between(std::span<const Fingerprint> prints, std::uint64_t start,
                                            std::uint64_t end) {
    const auto before = [](const Fingerprint& f, std::uint64_t t) { return f.t_ms < t; };
    const auto first = std::lower_bound(prints.begin(), prints.end(), start, before);
    return {first, std::lower_bound(first, prints.end(), end, before)};
}

struct Label {
    bool present = false;
    std::uint32_t track = 0;
    std::uint64_t start = 0;
    std::uint64_t end = 0;
    double offset = 0.0;
    double ratio = 1.0;
    std::uint32_t votes = 0;
    float confidence = 0.0f;
};

// How the voting is laid out: which tables, which blocks of tracks, which chunks of windows.
struct Layout {
    std::size_t tables = 0;        // window j uses table j mod tables
    std::int64_t first_bucket = 0; // of every offset the dense tables must hold
    std::size_t buckets = 0;       // from there (0: every vote spills)
    std::size_t step = 0;          // buckets a window's first one moves on from the window before
    std::size_t row_buckets = 0;   // per track in a window's dense table: buckets + step x (chunk - 1)
    std::size_t block_slots = 1;   // tracks per block
    std::size_t blocks = 0;        // blocks of known tracks; one more holds ids without a track
    std::size_t chunk = 1;         // windows per chunk
};

template <class Cell, class Library>
Layout layout_of(const Library& index, const Slots& slots, std::size_t window_count, std::uint64_t window_ms,
                 std::uint64_t hop) {
    Layout l;
    // Tables in rotation: windows `tables` apart never share a fingerprint.
    const std::uint64_t overlap = window_ms / hop + (window_ms % hop != 0);
    l.tables = static_cast<std::size_t>(std::min<std::uint64_t>(window_count, overlap));

    // Offsets lie between -1.16 x window and the end of the longest track.
    std::uint64_t longest = 0;
    for (const auto& [id, track] : index.tracks()) longest = std::max<std::uint64_t>(longest, track.duration_ms);
    const double reach = (static_cast<double>(longest) + max_span_ratio * static_cast<double>(window_ms)) / bucket_ms;
    if ((reach + 4.0) * sizeof(Cell) * static_cast<double>(l.tables) <= static_cast<double>(dense_limit_bytes)) {
        l.first_bucket = bucket_of(-max_span_ratio * static_cast<double>(window_ms)) - 2;
        l.buckets = static_cast<std::size_t>(bucket_of(static_cast<double>(longest)) + 2 - l.first_bucket);
    }
    // Chunks of windows long enough that re-reading the overlap costs little, and short enough
    // that a chunk's filed votes (memory each lane touches afresh, and the kernel zeroes first)
    // stay small and that the chunks share out evenly over the lanes.
    l.chunk = static_cast<std::size_t>(std::min<std::uint64_t>(
        window_count, std::max<std::uint64_t>(8, vantorell_base::saturating_mul<std::uint64_t>(overlap, 2))));

    // A window's first bucket moves on with its start, where that costs the rows little room.
    const std::uint64_t step = hop / static_cast<std::uint64_t>(bucket_ms);
    if (l.buckets > 0 && step <= l.buckets / 4 / l.chunk) l.step = static_cast<std::size_t>(step);
    l.row_buckets = l.buckets + l.step * (l.chunk - 1);

    const std::size_t per_slot = l.row_buckets * sizeof(Cell) + 16;  // so a block has at most 2^15 tracks
    l.block_slots =
        std::clamp<std::size_t>(table_budget_bytes / (per_slot * l.tables), 1, std::max<std::size_t>(slots.count(), 1));
    l.blocks = (slots.count() + l.block_slots - 1) / l.block_slots;
    return l;
}

// Ranks the tracks in every window of a chunk.
//
// Random access to main memory is what costs: a posting list is read once per fingerprint, and
// counting votes in one table for the whole library would miss the cache on nearly every vote.
// So the windows are taken in chunks; for each chunk the postings that pass the span test are
// filed, in reading order, under blocks of tracks small enough for the vote tables of every open
// window to stay in cache, and each block then counts its votes alone. Windows that overlap two
// chunks' fingerprints read those fingerprints twice. A window's standing comes from its own
// chunk alone, so chunks may be ranked in any order, on any thread, each by one ranker.
template <class Library, class Cell>
class ChunkRanker {
public:
    ChunkRanker(const PostingLists<Library>& lists, const Slots& slots, std::span<const Fingerprint> prints,
                const std::vector<Window>& windows, std::uint64_t window_ms, std::uint64_t hop, const Layout& layout)
        : lists_of(lists), slots(slots), prints(prints), windows(windows), window_ms(window_ms), hop(hop),
          tables(layout.tables), block_slots(layout.block_slots), blocks(layout.blocks), unknown_block(layout.blocks),
          chunk(layout.chunk), block_of(static_cast<std::uint32_t>(layout.block_slots)),
          filed(layout.blocks + 1, VoteList(pool)),
          window_first_run(layout.chunk), visits(layout.tables),
          lead(static_cast<std::int64_t>(layout.step * (layout.chunk - 1))), step(layout.step),
          first_bucket(layout.first_bucket), cells(block_slots * layout.row_buckets * tables) {
        table.reserve(tables);
        for (std::size_t i = 0; i < tables; ++i) {
            table.emplace_back(cells.data(), cells.size(), block_slots, layout.row_buckets, tables, i);
        }
    }

    // Offers every track that voted in windows j0 to j0 + chunk - 1 to ranking[j].
    void rank(std::size_t j0, std::vector<Leaders>& ranking);

private:
    struct Visit {
        VoteTable<Cell>* table;
        double rel;
        std::uint32_t visit;
    };

    const PostingLists<Library>& lists_of;
    const Slots& slots;
    std::span<const Fingerprint> prints;
    const std::vector<Window>& windows;
    std::uint64_t window_ms;
    std::uint64_t hop;
    std::size_t tables;
    std::size_t block_slots;
    std::size_t blocks;
    std::size_t unknown_block;  // postings of ids without a track
    std::size_t chunk;
    std::vector<VoteTable<Cell>> table;
    Divider block_of;  // a slot's block
    PagePool pool;     // the pages of `filed`
    std::vector<VoteList> filed;
    std::vector<std::uint32_t> unknown_ids;  // the id of each vote filed under unknown_block
    std::vector<std::uint32_t> passed;  // where the postings of one list that passed the span test are
    std::vector<std::size_t> window_first_run;
    std::vector<Visit> visits;
    // One fingerprint's votes in a block, field by field so that their arithmetic vectorises.
    std::vector<double> stored;        // the posting's time in its track
    std::vector<double> ratio;         // that span over the fingerprint's
    std::vector<std::uint32_t> local;  // the track's slot within the block
    std::vector<std::uint32_t> place;  // each vote's cell in one window's dense table
    std::vector<std::uint32_t> place_local;  // the slot of each, when some votes spill
    std::int64_t lead;          // the first window of a chunk begins its buckets this far early
    std::int64_t step;          // and each window after it this much later than the one before
    std::int64_t first_bucket;  // of every offset the dense tables must hold
    std::vector<Cell> cells;  // the tables', interleaved
    std::array<std::uint32_t, 27> probes{};
};

template <class Library, class Cell>
void ChunkRanker<Library, Cell>::rank(std::size_t j0, std::vector<Leaders>& ranking) {
    const std::size_t j1 = std::min(windows.size(), j0 + chunk);
    const std::span<const Fingerprint> chunk_prints = prints_between(prints, windows[j0].start, windows[j1 - 1].end);

    for (auto& votes : filed) votes.clear();
    unknown_ids.clear();
    for (const Fingerprint& f : chunk_prints) {
        if (f.span == 0) continue;
        // The window with the latest start at or before t ends last: if t lies beyond it,
        // t lies between windows.
        const std::size_t j_last = std::min<std::uint64_t>(f.t_ms / hop, j1 - 1);
        if (f.t_ms >= windows[j_last].end) continue;
        const std::uint32_t print = static_cast<std::uint32_t>(&f - prints.data());
        const SpanRange spans = matching_spans(f.span);
        if (spans.lo > spans.hi) continue;
        const std::size_t probe_count = probe_hashes(f.hash, probes);
        // The lists lie anywhere in memory: ask for the start of every one before reading the first.
        std::array<typename PostingLists<Library>::List, 27> lists;
        for (std::size_t pi = 0; pi < probe_count; ++pi) {
            lists[pi] = lists_of[probes[pi]];
            const char* start = reinterpret_cast<const char*>(lists[pi].data());
            const std::size_t bytes = std::min<std::size_t>(lists[pi].size() * sizeof(Posting), 256);
            for (std::size_t b = 0; b < bytes; b += 64) __builtin_prefetch(start + b);
        }
        for (std::size_t pi = 0; pi < probe_count; ++pi) {
            const auto& list = lists[pi];
            if (list.size() > passed.size()) passed.resize(list.size());
            const std::size_t n = passing_spans(list, spans, passed.data());
            for (std::size_t k = 0; k < n; ++k) {
                const Posting p = list[passed[k]];
                const std::uint32_t slot = slots.slot_of(p.track);
                if (slot == unknown_slot) {
                    filed[unknown_block].push({p.t_ms, 0, p.span});
                    unknown_ids.push_back(p.track);
                } else {
                    const std::uint32_t block = block_of.quotient(slot);
                    filed[block].push({p.t_ms, static_cast<std::uint16_t>(slot - block * block_of.divisor()),
                                       p.span});
                }
            }
        }
        for (VoteList& votes : filed) votes.end_run(print);
    }

    for (std::size_t block = 0; block <= blocks; ++block) {
        const VoteList& votes = filed[block];
        if (votes.empty()) continue;
        const bool known = block != unknown_block;
        const std::uint32_t first_slot = known ? static_cast<std::uint32_t>(block * block_slots) : 0;
        // Where window j's buckets begin.
        const auto first_of = [&](std::size_t j) {
            return first_bucket - lead + step * static_cast<std::int64_t>(j - j0);
        };
        for (std::size_t j = j0; j < j0 + tables; ++j) table[j % tables].open(first_of(j));
        const std::vector<Run>& runs = votes.runs();
        std::fill(window_first_run.begin(), window_first_run.end(), std::numeric_limits<std::size_t>::max());

        std::size_t next_close = j0, next_start = j0, r = 0;
        // The mean offset and ratio of a track's peak bucket and its neighbours in window j,
        // from the track's votes in this block counted again in their order.
        const auto close = [&](std::size_t j) {
            const std::size_t from = std::min(window_first_run[j - j0], r);
            const auto means = [&](std::uint32_t who, Ranked& ranked) {
                double offset_sum[3] = {0.0, 0.0, 0.0};
                double ratio_sum[3] = {0.0, 0.0, 0.0};
                for (std::size_t q = from; q < r; ++q) {
                    const Fingerprint& f = prints[runs[q].print];
                    bool counted[3] = {false, false, false};
                    for (std::size_t k = runs[q].first, end = votes.run_end(q); k < end; ++k) {
                        const Vote& v = votes[k];
                        if ((known ? v.slot : unknown_ids[k]) != who) continue;
                        const double ratio = span_ratio(v.span, f.span);
                        const double offset = static_cast<double>(v.t_ms) -
                                              ratio * static_cast<double>(f.t_ms - windows[j].start);
                        const std::int64_t bucket = bucket_of(offset);
                        std::size_t slot;
                        if (bucket == ranked.peak) {
                            slot = 1;
                        } else if (bucket < ranked.peak && bucket == ranked.peak - 1) {
                            slot = 0;
                        } else if (bucket > ranked.peak && bucket == ranked.peak + 1) {
                            slot = 2;
                        } else {
                            continue;
                        }
                        if (counted[slot]) continue;
                        counted[slot] = true;
                        offset_sum[slot] += offset;
                        ratio_sum[slot] += ratio;
                    }
                }
                const double n = static_cast<double>(ranked.votes);
                ranked.offset = (offset_sum[0] + offset_sum[1] + offset_sum[2]) / n;
                ranked.ratio = (ratio_sum[0] + ratio_sum[1] + ratio_sum[2]) / n;
            };
            table[j % tables].close(slots, first_slot, ranking[j], means, first_of(j + tables));
        };

        for (; r < runs.size(); ++r) {
            const Fingerprint& f = prints[runs[r].print];
            const std::uint64_t t = f.t_ms;
            while (next_close < j1 && windows[next_close].end <= t) close(next_close++);
            while (next_start < j1 && windows[next_start].start <= t) window_first_run[next_start++ - j0] = r;

            // Windows that hold t: start <= t < end.
            const std::uint64_t j_first =
                std::max<std::uint64_t>(t >= window_ms ? (t - window_ms) / hop + 1 : 0, next_close);
            const std::uint64_t j_last = std::min<std::uint64_t>(t / hop, j1 - 1);
            std::size_t open = 0;
            for (std::uint64_t j = j_first; j <= j_last; ++j) {
                if (t < windows[j].start || t >= windows[j].end) continue;
                VoteTable<Cell>& vt = table[j % tables];
                visits[open++] = {&vt, static_cast<double>(t - windows[j].start), vt.next_visit()};
            }

            // The fingerprint's votes in this block, each with its stored time and span ratio.
            const std::size_t at = runs[r].first;
            const std::size_t n = votes.run_end(r) - at;
            if (stored.size() < n) {
                stored.resize(n);
                ratio.resize(n);
                local.resize(n);
                place.resize(n);
                place_local.resize(n);
            }
            votes.stretches(at, at + n, [&](const Vote* stretch, std::size_t count, std::size_t from) {
                const std::size_t i = from - at;
                unpack_votes(stretch, count, f.span, &stored[i], &ratio[i], &local[i]);
            });
            // Window by window: first every vote's cell, which depends on nothing counted, so that
            // the arithmetic runs ahead and the cells are on their way to the cache; then the
            // counts, in the same order. Votes outside the dense table are counted at once: they
            // never share a cell with a dense vote. Windows never share a table.
            for (std::size_t w = 0; w < open; ++w) {
                VoteTable<Cell>& vt = *visits[w].table;
                const double rel = visits[w].rel;
                const std::uint32_t visit = visits[w].visit;
                if (!known) {
                    for (std::size_t i = 0; i < n; ++i) {
                        const std::int64_t bucket = bucket_of(stored[i] - ratio[i] * rel);
                        vt.vote_spilled(unknown_slot, unknown_ids[at + i], bucket, visit);
                    }
                    continue;
                }
                if (vt.places(stored.data(), ratio.data(), local.data(), n, rel, place.data())) {
                    vt.count(place.data(), local.data(), n, visit);
                    continue;
                }
                std::size_t dense = 0;
                for (std::size_t i = 0; i < n; ++i) {
                    const std::int64_t bucket = bucket_of(stored[i] - ratio[i] * rel);
                    if (vt.dense(local[i], bucket, place[dense])) {
                        place_local[dense++] = local[i];
                    } else {
                        vt.vote_spilled(local[i], slots.id(first_slot + local[i]), bucket, visit);
                    }
                }
                vt.count(place.data(), place_local.data(), dense, visit);
            }
        }
        while (next_close < j1) close(next_close++);
    }
}

// Ranks the tracks in every window, the chunks spread over the pool's threads.
template <class Cell, class Library>
std::vector<Leaders> rank_windows_with(const Library& index, const Slots& slots, std::span<const Fingerprint> prints,
                                 const std::vector<Window>& windows, std::uint64_t window_ms, std::uint64_t hop) {
    const Layout layout = layout_of<Cell>(index, slots, windows.size(), window_ms, hop);
    const PostingLists<Library> lists(index, prints.size() * 27);
    const std::size_t chunks = (windows.size() + layout.chunk - 1) / layout.chunk;
    const std::size_t lanes = std::min(chunks, parallel::concurrency());
    std::vector<Leaders> ranking(windows.size());
    if (lanes > 1) {
        // Each lane takes the next chunk not yet taken; the result does not depend on which.
        std::atomic<std::size_t> next{0};
        const auto done = parallel::run_lanes(lanes, [&](std::size_t) {
            ChunkRanker<Library, Cell> ranker(lists, slots, prints, windows, window_ms, hop, layout);
            for (std::size_t c = next.fetch_add(1, std::memory_order_relaxed); c < chunks;
                 c = next.fetch_add(1, std::memory_order_relaxed)) {
                ranker.rank(c * layout.chunk, ranking);
            }
        });
        if (done) return ranking;
        // The pool failed (a thread or its memory could not be had): start again on this thread.
        ranking.assign(windows.size(), Leaders{});
    }
    ChunkRanker<Library, Cell> ranker(lists, slots, prints, windows, window_ms, hop, layout);
    for (std::size_t c = 0; c < chunks; ++c) ranker.rank(c * layout.chunk, ranking);
    return ranking;
}

// The most fingerprints any window holds.
std::size_t most_prints_in_a_window(std::span<const Fingerprint> prints, const std::vector<Window>& windows) {
    std::size_t most = 0;
    for (const Window& w : windows) most = std::max(most, prints_between(prints, w.start, w.end).size());
    return most;
}

template <class Library>
std::vector<Leaders> rank_windows(const Library& index, const Slots& slots, std::span<const Fingerprint> prints,
                                 const std::vector<Window>& windows, std::uint64_t window_ms, std::uint64_t hop) {
    if (most_prints_in_a_window(prints, windows) < NarrowCell::most_visits) {
        return rank_windows_with<NarrowCell>(index, slots, prints, windows, window_ms, hop);
    }
    return rank_windows_with<WideCell>(index, slots, prints, windows, window_ms, hop);
}

// A runner-up that is the leader filed twice (another crate, an MP3 beside the WAV): its votes
// peak in the same offset bucket (or the next one) at the same tempo ratio, and the two
// tracks' lengths are within a second of each other. Such a copy ties with the leader in every
// window, so it is no rival to it.
template <class Library>
bool same_recording(const Library& index, const Ranked& leader, const Ranked& other) {
    const Track* a = index.track(leader.id);
    const Track* b = index.track(other.id);
    if (!a || !b) return false;
    const std::uint32_t longer = std::max(a->duration_ms, b->duration_ms);
    const std::uint32_t shorter = std::min(a->duration_ms, b->duration_ms);
    const auto peak_gap = static_cast<std::uint64_t>(std::max(leader.peak, other.peak)) -
                          static_cast<std::uint64_t>(std::min(leader.peak, other.peak));
    return longer - shorter <= same_length_ms && peak_gap <= 1 &&
           std::abs(leader.ratio - other.ratio) <= same_ratio;
}

// Versions of one record: an edit, an extended mix, a re-encoded copy. Heard in a window, a
// version that is not the leader draws its votes from the very fingerprints that voted for the
// leader, at the leader's place in the audio: it has no evidence of its own and is no rival. Two
// tests tell it from a different record that shares some sounds with the leader (a drum loop, a
// sample), which in a window where only those sounds play looks just the same:
// - in the window, at least `shadow_share` of the runner-up's votes were cast by fingerprints
//   that also voted for the leader near its peak bucket;
// - in the library, at least `version_share` of the shorter track's fingerprints are found in
//   the other one (the same hash or a neighbour) at one of `version_alignments` places, a place
//   being a shift of `alignment_ms` either way at the tempo relation the window shows. Two
//   places hold an edit (one cut) and an extension (one section repeated).
// Measured on generated music (the tests' recipes): versions gave 0.83 to 0.98 in the window,
// different records 0.05 at most, but records built on one loop up to 1.0 where only the loop
// played. In the library, edits, extensions and 128 kbps copies held 0.74 to 0.89 of their
// fingerprints, records sharing a loop 0.39 at most and unrelated records 0.22 at most; a copy
// 6 % faster held only 0.45 (its peaks move), so it is not taken for a version and wins or loses
// on its votes as before. Wider places or a third one raised the shared loops (to 0.53) faster
// than the versions.
// The second test reads the whole library once, so it is only asked where the first one holds
// in a window whose label the runner-up would otherwise hold back.
constexpr double shadow_share = 0.7;
constexpr double version_share = 0.6;
constexpr std::size_t version_alignments = 2;
constexpr double alignment_ms = 500.0;

// The peak bucket's neighbourhood of a track: bit 0 for peak - 1, bit 1 for the peak, bit 2 for
// peak + 1; 0 outside it.
unsigned near_peak(std::int64_t bucket, std::int64_t peak) {
    if (bucket == peak) return 2u;
    if (peak > std::numeric_limits<std::int64_t>::min() && bucket == peak - 1) return 1u;
    if (peak < std::numeric_limits<std::int64_t>::max() && bucket == peak + 1) return 4u;
    return 0u;
}

// Whether the shared votes counted so far tell, for every track that might hold the label back
// (`contending`), whether `shadow_share` of its votes are shared: once they do, the final counts
// would tell the same.
bool settled(const Leaders& ranked, const std::array<bool, kept_leaders>& contending,
             const std::array<std::uint64_t, kept_leaders>& shared,
             const std::array<std::uint64_t, kept_leaders>& seen) {
    for (std::size_t i = 1; i < ranked.count; ++i) {
        const double votes = static_cast<double>(ranked.at[i].votes);
        const bool shadow = static_cast<double>(shared[i]) >= shadow_share * votes;
        const bool rival = votes - static_cast<double>(seen[i] - shared[i]) < shadow_share * votes;
        if (contending[i] && !shadow && !rival) return false;
    }
    return true;
}

// The votes of the kept tracks in windows `which` (a stretch of overlapping windows, in order)
// counted again, each with the fingerprint that cast it: for every kept track, the votes that
// fingerprints which also voted for the leader (near its peak) cast near the track's own peak.
// A fingerprint's lists are read once for all the windows that hold it. A window's counting stops
// once it has `settled`.
template <class Library>
void count_shared(const Library& index, std::span<const Fingerprint> prints, const std::vector<Window>& windows,
                  const std::vector<Leaders>& ranking, const std::vector<std::array<bool, kept_leaders>>& contending,
                  std::span<const std::size_t> which, std::vector<std::array<std::uint64_t, kept_leaders>>& shared,
                  std::vector<std::uint32_t>& passed) {
    std::vector<std::array<std::uint64_t, kept_leaders>> seen(which.size());
    std::vector<bool> done(which.size(), false);
    std::vector<std::size_t> holding;                         // the windows open at a fingerprint
    std::vector<std::array<unsigned, kept_leaders>> near;     // and the buckets its votes reached there
    std::vector<std::uint32_t> wanted;
    std::array<std::uint32_t, 27> probes;
    std::size_t first = 0;
    std::size_t left = which.size();
    for (const Fingerprint& f : prints_between(prints, windows[which.front()].start, windows[which.back()].end)) {
        const SpanRange spans = matching_spans(f.span);
        if (f.span == 0 || spans.lo > spans.hi) continue;
        while (first < which.size() && windows[which[first]].end <= f.t_ms) ++first;
        holding.clear();
        for (std::size_t k = first; k < which.size() && windows[which[k]].start <= f.t_ms; ++k) {
            if (!done[k] && f.t_ms < windows[which[k]].end) holding.push_back(k);
        }
        if (holding.empty()) continue;
        near.assign(holding.size(), {});
        // The tracks whose votes matter there: the leaders and the tracks that might hold them back.
        wanted.clear();
        for (const std::size_t k : holding) {
            const std::size_t j = which[k];
            for (std::size_t i = 0; i < ranking[j].count; ++i) {
                const std::uint32_t id = ranking[j].at[i].id;
                if ((i == 0 || contending[j][i]) && std::find(wanted.begin(), wanted.end(), id) == wanted.end()) {
                    wanted.push_back(id);
                }
            }
        }
        const std::size_t probe_count = probe_hashes(f.hash, probes);
        for (std::size_t pi = 0; pi < probe_count; ++pi) {
            const auto list = index.postings(probes[pi]);
            if (list.size() > passed.size()) passed.resize(list.size());
            const std::size_t n = passing_spans(list, spans, passed.data());
            for (std::size_t k = 0; k < n; ++k) {
                const Posting p = list[passed[k]];
                if (std::find(wanted.begin(), wanted.end(), p.track) == wanted.end()) continue;
                const double ratio = span_ratio(p.span, f.span);
                for (std::size_t h = 0; h < holding.size(); ++h) {
                    const std::size_t j = which[holding[h]];
                    const Leaders& ranked = ranking[j];
                    for (std::size_t i = 0; i < ranked.count; ++i) {
                        if (p.track != ranked.at[i].id) continue;
                        const double rel = static_cast<double>(f.t_ms - windows[j].start);
                        const double offset = static_cast<double>(p.t_ms) - ratio * rel;
                        near[h][i] |= near_peak(bucket_of(offset), ranked.at[i].peak);
                    }
                }
            }
        }
        for (std::size_t h = 0; h < holding.size(); ++h) {
            const std::size_t k = holding[h];
            const std::size_t j = which[k];
            for (std::size_t i = 0; i < ranking[j].count; ++i) {
                const auto votes = static_cast<std::uint64_t>(std::popcount(near[h][i]));
                seen[k][i] += votes;
                if (near[h][0] != 0) shared[j][i] += votes;
            }
            if (settled(ranking[j], contending[j], shared[j], seen[k])) {
                done[k] = true;
                --left;
            }
        }
        if (left == 0) break;
    }
}

// count_shared for the windows `which` (ascending), in stretches of overlapping windows, several
// stretches at once.
template <class Library>
std::vector<std::array<std::uint64_t, kept_leaders>> votes_shared(
    const Library& index, std::span<const Fingerprint> prints, const std::vector<Window>& windows,
    const std::vector<Leaders>& ranking, const std::vector<std::size_t>& which,
    const std::vector<std::array<bool, kept_leaders>>& contending) {
    // A stretch ends where the next window does not overlap it, or at a length that keeps the
    // stretches many enough to share out over the lanes.
    constexpr std::size_t longest_stretch = 24;
    std::vector<std::span<const std::size_t>> stretches;
    for (std::size_t from = 0; from < which.size();) {
        std::size_t to = from + 1;
        while (to < which.size() && to - from < longest_stretch &&
               windows[which[to]].start < windows[which[to - 1]].end) {
            ++to;
        }
        stretches.emplace_back(which.data() + from, to - from);
        from = to;
    }
    std::vector<std::array<std::uint64_t, kept_leaders>> shared(windows.size());
    const auto count = [&](std::size_t s, std::vector<std::uint32_t>& passed) {
        count_shared(index, prints, windows, ranking, contending, stretches[s], shared, passed);
    };
    const std::size_t lanes = std::min(stretches.size(), parallel::concurrency());
    if (lanes > 1) {
        std::atomic<std::size_t> next{0};
        const auto done = parallel::run_lanes(lanes, [&](std::size_t) {
            std::vector<std::uint32_t> passed;
            for (std::size_t s = next.fetch_add(1, std::memory_order_relaxed); s < stretches.size();
                 s = next.fetch_add(1, std::memory_order_relaxed)) {
                count(s, passed);
            }
        });
        if (done) return shared;
        // The pool failed: count them all again on this thread.
        shared.assign(windows.size(), {});
    }
    std::vector<std::uint32_t> passed;
    for (std::size_t s = 0; s < stretches.size(); ++s) count(s, passed);
    return shared;
}

// A fingerprint of a library track: its hash and time.
struct Stored {
    std::uint32_t hash;
    std::uint32_t t_ms;
};

// The fingerprints of the given tracks, each list in ascending hash, read in one pass over the
// library's lists (every hash a fingerprint can have).
template <class Library>
std::unordered_map<std::uint32_t, std::vector<Stored>> prints_of(const Library& index,
                                                                const std::vector<std::uint32_t>& ids) {
    std::unordered_map<std::uint32_t, std::vector<Stored>> out;
    for (const std::uint32_t id : ids) out[id];
    constexpr std::uint32_t hashes = 1u << 18;
    for (std::uint32_t hash = 0; hash < hashes; ++hash) {
        for (const Posting p : index.postings(hash)) {
            const auto it = out.find(p.track);
            if (it != out.end()) it->second.push_back({hash, p.t_ms});
        }
    }
    return out;
}

// The share of `a`'s fingerprints that `b` holds at one of a few places, a's time t lying at
// b's time rho x t + shift for some shift.
double shared_audio(const std::vector<Stored>& a, const std::vector<Stored>& b, double rho) {
    if (a.empty()) return 0.0;
    // (shift in seconds, fingerprint of a) for every match, each shift widened by a second either way.
    std::vector<std::pair<std::int64_t, std::uint32_t>> matches;
    std::array<std::uint32_t, 27> probes;
    for (std::uint32_t i = 0; i < a.size(); ++i) {
        const std::size_t probe_count = probe_hashes(a[i].hash, probes);
        for (std::size_t pi = 0; pi < probe_count; ++pi) {
            const auto before = [](const Stored& s, std::uint32_t h) { return s.hash < h; };
            for (auto it = std::lower_bound(b.begin(), b.end(), probes[pi], before);
                 it != b.end() && it->hash == probes[pi]; ++it) {
                const double shift = static_cast<double>(it->t_ms) - rho * static_cast<double>(a[i].t_ms);
                const auto at = static_cast<std::int64_t>(std::floor(shift / alignment_ms));
                for (std::int64_t d = -1; d <= 1; ++d) matches.emplace_back(at + d, i);
            }
        }
    }
    std::sort(matches.begin(), matches.end());
    matches.erase(std::unique(matches.begin(), matches.end()), matches.end());
    std::vector<bool> found(a.size(), false);
    std::size_t found_count = 0;
    for (std::size_t round = 0; round < version_alignments; ++round) {
        // The shift that finds the most fingerprints not yet found (the smaller shift on a tie).
        std::size_t best = 0;
        std::int64_t best_shift = 0;
        for (std::size_t k = 0; k < matches.size();) {
            std::size_t n = 0, end = k;
            for (; end < matches.size() && matches[end].first == matches[k].first; ++end) {
                n += !found[matches[end].second];
            }
            if (n > best) {
                best = n;
                best_shift = matches[k].first;
            }
            k = end;
        }
        if (best == 0) break;
        for (const auto& [shift, i] : matches) {
            if (shift == best_shift && !found[i]) {
                found[i] = true;
                ++found_count;
            }
        }
    }
    return static_cast<double>(found_count) / static_cast<double>(a.size());
}

// Whether two tracks hold the same audio, over the shorter one (the smaller id of two equally
// long), at the tempo relation a window shows between them.
template <class Library>
bool same_audio(const Library& index, const std::unordered_map<std::uint32_t, std::vector<Stored>>& stored,
                const Ranked& x, const Ranked& y) {
    const Track* tx = index.track(x.id);
    const Track* ty = index.track(y.id);
    if (!tx || !ty || !(x.ratio > 0.0) || !(y.ratio > 0.0)) return false;
    const bool x_first = tx->duration_ms < ty->duration_ms || (tx->duration_ms == ty->duration_ms && x.id < y.id);
    const Ranked& a = x_first ? x : y;
    const Ranked& b = x_first ? y : x;
    return shared_audio(stored.at(a.id), stored.at(b.id), b.ratio / a.ratio) >= version_share;
}

// Between versions of one record that tie in votes, the longer track is named, then the
// smaller id.
template <class Library>
bool named_before(const Library& index, const Ranked& a, const Ranked& b) {
    const Track* ta = index.track(a.id);
    const Track* tb = index.track(b.id);
    const std::uint32_t la = ta ? ta->duration_ms : 0, lb = tb ? tb->duration_ms : 0;
    return la > lb || (la == lb && a.id < b.id);
}

}  // namespace

std::size_t probe_hashes(std::uint32_t hash, std::array<std::uint32_t, 27>& out) {
    const int a = static_cast<int>(hash & 0x7F);
    const int b = static_cast<int>((hash >> 7) & 0x7F);
    const int q = static_cast<int>((hash >> 14) & 0xF);
    std::size_t n = 0;
    for (int da = -1; da <= 1; ++da) {
        for (int db = -1; db <= 1; ++db) {
            for (int dq = -1; dq <= 1; ++dq) {
                const int na = a + da, nb = b + db, nq = q + dq;
                if (na < 0 || na > 127 || nb < 0 || nb > 127 || nq < 1 || nq > 15) continue;
                out[n++] = static_cast<std::uint32_t>(na) | static_cast<std::uint32_t>(nb) << 7 |
                           static_cast<std::uint32_t>(nq) << 14;
            }
        }
    }
    return n;
}

namespace {

// The outcome of one window's test: the track named (or none), the rival it was tested against.
struct Verdict {
    const Ranked* named = nullptr;
    const Ranked* rival = nullptr;
};

// Tests the leader of a window against the first kept track that is neither a copy of it nor,
// where it would hold the label back, a version of it (`is_version(i)` for kept track i). The
// versions passed over that tie with the leader in votes may be named in its place.
template <class Library, class IsVersion>
Verdict judge(const Library& index, const Leaders& r, const IdentifyParams& params, IsVersion&& is_version) {
    const Ranked& leader = r.at[0];
    const std::uint64_t top = leader.votes;
    const auto clears = [&](std::uint64_t second) {
        return second == 0 || static_cast<float>(top) / static_cast<float>(second) >= params.min_ratio;
    };
    Verdict v{&leader, nullptr};
    for (std::size_t i = 1; i < r.count && !v.rival; ++i) {
        const Ranked& other = r.at[i];
        const bool copy = same_recording(index, leader, other);
        // A copy the leader clears anyway decides nothing (the tracks behind it have fewer votes).
        if (copy && clears(other.votes)) continue;
        if (top >= params.min_votes && !clears(other.votes) && is_version(i)) {
            // Of copies the leader stays named (the smaller id); of versions tying with it, the
            // longer track, then the smaller id.
            if (!copy && other.votes == top && named_before(index, other, *v.named)) v.named = &other;
            continue;
        }
        v.rival = &other;
    }
    // Every kept track a copy or version of the leader: the best one not kept has at most the
    // last kept one's votes.
    if (!v.rival && r.count == kept_leaders) v.rival = &r.at[kept_leaders - 1];
    const std::uint64_t second = v.rival ? v.rival->votes : 0;
    if (top < params.min_votes || !clears(second)) v.named = nullptr;
    return v;
}

// Labels every window from its ranking.
template <class Library>
std::vector<Label> label_windows(const Library& index, std::span<const Fingerprint> prints,
                                 const std::vector<Window>& windows, const std::vector<Leaders>& ranking,
                                 const IdentifyParams& params) {
    // First the windows' own evidence: where a runner-up would hold the label back, how many of
    // its votes the leader's fingerprints cast. The pairs that pass that test are then compared
    // in the library, all in one reading of it.
    std::vector<std::size_t> contested;
    std::vector<std::array<bool, kept_leaders>> contending(windows.size());  // which tracks judge asks about
    for (std::size_t j = 0; j < windows.size(); ++j) {
        if (ranking[j].count < 2) continue;
        judge(index, ranking[j], params, [&](std::size_t i) { return contending[j][i] = true; });
        if (std::find(contending[j].begin(), contending[j].end(), true) != contending[j].end()) contested.push_back(j);
    }
    const std::vector<std::array<std::uint64_t, kept_leaders>> shared =
        votes_shared(index, prints, windows, ranking, contested, contending);
    const auto shadows = [&](std::size_t j, std::size_t i) {
        const Ranked& other = ranking[j].at[i];
        return index.track(ranking[j].at[0].id) && index.track(other.id) &&
               static_cast<double>(shared[j][i]) >= shadow_share * static_cast<double>(other.votes);
    };
    std::vector<std::pair<std::uint32_t, std::uint32_t>> pairs;
    for (const std::size_t j : contested) {
        judge(index, ranking[j], params, [&](std::size_t i) {
            if (!shadows(j, i)) return false;
            pairs.emplace_back(ranking[j].at[0].id, ranking[j].at[i].id);
            return true;
        });
    }
    std::unordered_map<std::uint32_t, std::vector<Stored>> stored;
    if (!pairs.empty()) {
        std::vector<std::uint32_t> ids;
        for (const auto& [a, b] : pairs) {
            ids.push_back(a);
            ids.push_back(b);
        }
        std::sort(ids.begin(), ids.end());
        ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
        stored = prints_of(index, ids);
    }
    // A pair's verdict holds for the whole recording, at the tempo relation of the first window
    // that asked for it.
    std::map<std::pair<std::uint32_t, std::uint32_t>, bool> versions;

    std::vector<Label> labels(windows.size());
    for (std::size_t j = 0; j < windows.size(); ++j) {
        Label& label = labels[j];
        label.start = windows[j].start;
        label.end = windows[j].end;
        const Leaders& r = ranking[j];
        if (r.count == 0) continue;
        const Verdict v = judge(index, r, params, [&](std::size_t i) {
            if (!shadows(j, i)) return false;
            const Ranked& leader = r.at[0];
            const Ranked& other = r.at[i];
            const auto key = std::minmax(leader.id, other.id);
            const auto [it, fresh] = versions.try_emplace(key, false);
            if (fresh) it->second = same_audio(index, stored, leader, other);
            return it->second;
        });
        if (!v.named) continue;
        const std::uint64_t top = v.named->votes;
        const std::uint64_t second = v.rival ? v.rival->votes : 0;
        label.present = true;
        label.track = v.named->id;
        label.votes = static_cast<std::uint32_t>(std::min<std::uint64_t>(top, std::numeric_limits<std::uint32_t>::max()));
        label.confidence = static_cast<float>(top) / static_cast<float>(top + second);
        label.offset = v.named->offset;
        label.ratio = v.named->ratio;
    }
    return labels;
}

template <class Library>
Tracklist identify_in(const Library& index, std::span<const Fingerprint> fingerprints, std::uint64_t duration_ms,
                      const IdentifyParams& params) {
    Tracklist result;
    result.mix_duration_ms = duration_ms;
    if (fingerprints.empty() || duration_ms == 0 || params.window_ms == 0) return result;

    const std::uint64_t hop = std::max<std::uint64_t>(params.hop_ms, 1);
    const std::vector<Window> windows = windows_of(duration_ms, params.window_ms, hop);
    const Slots slots(index);
    const std::vector<Leaders> ranking = rank_windows(index, slots, fingerprints, windows, params.window_ms, hop);

    std::vector<Label> labels = label_windows(index, fingerprints, windows, ranking, params);

    // A single window between two windows of one track takes that track when its own evidence
    // is weaker (a breakdown, a scratch); its offset follows on from the window before.
    for (std::size_t i = 1; i + 1 < labels.size(); ++i) {
        const Label& prev = labels[i - 1];
        const Label& next = labels[i + 1];
        Label& here = labels[i];
        if (!prev.present || !next.present || prev.track != next.track) continue;
        if (here.present && here.track == prev.track) continue;
        if (!(here.votes < prev.votes)) continue;
        here.present = true;
        here.track = prev.track;
        here.votes = prev.votes;
        here.confidence = prev.confidence;
        here.ratio = prev.ratio;
        here.offset = prev.offset + static_cast<double>(here.start - prev.start) * prev.ratio;
    }

    for (std::size_t v = 0; v < labels.size();) {
        if (!labels[v].present) {
            ++v;
            continue;
        }
        std::size_t u = v;
        while (u + 1 < labels.size() && labels[u + 1].present && labels[u + 1].track == labels[v].track) ++u;
        const std::size_t run = u - v + 1;
        const Track* track = index.track(labels[v].track);
        if (run >= params.min_run && track) {
            Segment segment;
            segment.artist = track->artist;
            segment.title = track->title;
            segment.release = track->release;
            segment.path = track->path;
            segment.start_ms = labels[v].start;
            segment.end_ms = labels[u].end;
            segment.index = track->id;
            float confidence_sum = 0.0f;
            for (std::size_t i = v; i <= u; ++i) {
                segment.votes = std::max(segment.votes, labels[i].votes);
                confidence_sum += labels[i].confidence;
            }
            segment.confidence = confidence_sum / static_cast<float>(run);
            segment.track_position_ms = vantorell_base::round_to<std::uint32_t>(labels[v].offset);
            segment.tempo_ratio = static_cast<float>(labels[v].ratio);
            result.segments.push_back(std::move(segment));
        }
        v = u + 1;
    }
    return result;
}

}  // namespace

Tracklist identify(const Index& index, std::span<const Fingerprint> fingerprints, std::uint64_t duration_ms,
                   const IdentifyParams& params) {
    return identify_in(index, fingerprints, duration_ms, params);
}

Tracklist identify(const IndexView& index, std::span<const Fingerprint> fingerprints, std::uint64_t duration_ms,
                   const IdentifyParams& params) {
    return identify_in(index, fingerprints, duration_ms, params);
}

}  // namespace vantorell_fingerprint::identify
