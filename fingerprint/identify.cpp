#include "fingerprint/identify.h"

#include <algorithm>
#include <cmath>
#include <deque>
#include <limits>
#include <unordered_map>
#include <vector>

#include "base/numeric.h"

namespace vantorell_fingerprint::identify {
namespace {

constexpr double bucket_ms = 400.0;
constexpr double min_span_ratio = 0.86;
constexpr double max_span_ratio = 1.16;
constexpr std::size_t hash_space = std::size_t{1} << 18;  // every probe hash has 18 bits
constexpr std::uint32_t unknown_slot = std::numeric_limits<std::uint32_t>::max();

// Work area of the vote tables: small enough to stay in the processor's caches.
constexpr std::size_t table_budget_bytes = std::size_t{24} << 20;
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

std::int64_t bucket_of(double offset) {
    return vantorell_base::saturating_cast<std::int64_t>(std::floor(offset / bucket_ms));
}

// One track's standing in a window: its votes (the peak bucket and both neighbours).
struct Ranked {
    bool present = false;
    std::uint64_t votes = 0;
    std::uint32_t id = 0;
    std::int64_t peak = 0;
};

// More votes first, then the lower track id.
bool ahead(const Ranked& a, const Ranked& b) {
    return a.votes > b.votes || (a.votes == b.votes && a.id < b.id);
}

struct TopTwo {
    Ranked top;
    Ranked second;

    void offer(const Ranked& r) {
        if (!top.present || ahead(r, top)) {
            second = top;
            top = r;
        } else if (!second.present || ahead(r, second)) {
            second = r;
        }
    }
};

// Posting lists as identification reads them: grouped by track id ascending, the list's own
// order kept within a track. Lists built by indexing already are; others are copied and sorted
// once. Grouping lets a pass over a range of tracks read one contiguous part of each list.
class Lists {
public:
    explicit Lists(const Index& index) : index_(index), views_(hash_space), ready_(hash_space, 0) {}

    std::span<const Posting> get(std::uint32_t hash) {
        if (!ready_[hash]) {
            ready_[hash] = 1;
            std::span<const Posting> list = index_.postings(hash);
            const bool grouped = std::is_sorted(list.begin(), list.end(), [](const Posting& a, const Posting& b) {
                return a.track < b.track;
            });
            if (!grouped) {
                auto& copy = copies_.emplace_back(list.begin(), list.end());
                std::stable_sort(copy.begin(), copy.end(),
                                 [](const Posting& a, const Posting& b) { return a.track < b.track; });
                list = copy;
            }
            views_[hash] = list;
        }
        return views_[hash];
    }

private:
    const Index& index_;
    std::vector<std::span<const Posting>> views_;
    std::vector<std::uint8_t> ready_;
    std::deque<std::vector<Posting>> copies_;
};

// Dense numbering of the index's tracks in ascending id order.
class Slots {
public:
    explicit Slots(const Index& index) {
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

struct Cell {
    std::uint32_t count = 0;
    std::uint32_t stamp = 0;  // the visit that last counted here; older than the window: stale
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
// nothing is cleared between windows.
class VoteTable {
public:
    VoteTable(std::size_t slots, std::size_t buckets, std::int64_t first_bucket)
        : slots_(slots), buckets_(buckets), first_bucket_(first_bucket),
          cells_(slots * buckets), best_count_(slots), best_bucket_(slots), slot_stamp_(slots) {}

    void start_block(std::uint32_t block_first_slot) {
        block_first_ = block_first_slot;
        std::fill(cells_.begin(), cells_.end(), Cell{});
        std::fill(slot_stamp_.begin(), slot_stamp_.end(), 0u);
        touched_.clear();
        spill_.clear();
        spill_best_.clear();
        visit_ = 0;
        window_first_visit_ = 1;
    }

    std::uint32_t next_visit() { return ++visit_; }

    // `local` is the track's slot within the block, or unknown_slot for an id without a track.
    void vote(std::uint32_t local, std::uint32_t id, std::int64_t bucket, std::uint32_t visit) {
        Cell* cell;
        const std::uint64_t at = static_cast<std::uint64_t>(bucket) - static_cast<std::uint64_t>(first_bucket_);
        if (local != unknown_slot && bucket >= first_bucket_ && at < buckets_) {
            cell = &cells_[local * buckets_ + at];
        } else {
            cell = &spill_[SpillKey{id, bucket}];
        }
        if (cell->stamp == visit) return;
        const std::uint32_t count = cell->stamp >= window_first_visit_ ? cell->count + 1 : 1;
        cell->count = count;
        cell->stamp = visit;

        // The peak bucket: the highest count, the lowest bucket among equal counts.
        if (local == unknown_slot) {
            auto [it, fresh] = spill_best_.try_emplace(id, count, bucket);
            if (!fresh && (count > it->second.first || (count == it->second.first && bucket < it->second.second))) {
                it->second = {count, bucket};
            }
            return;
        }
        if (slot_stamp_[local] < window_first_visit_) {
            touched_.push_back(local);
            best_count_[local] = count;
            best_bucket_[local] = bucket;
        } else if (count > best_count_[local] || (count == best_count_[local] && bucket < best_bucket_[local])) {
            best_count_[local] = count;
            best_bucket_[local] = bucket;
        }
        slot_stamp_[local] = visit;
    }

    // Offers every track that voted to `ranking`, then empties the table for the next window.
    void close(const Slots& slots, TopTwo& ranking) {
        for (std::uint32_t local : touched_) {
            const std::uint32_t id = slots.id(block_first_ + local);
            ranking.offer(rank(local, id, best_bucket_[local]));
        }
        for (const auto& [id, best] : spill_best_) ranking.offer(rank(unknown_slot, id, best.second));
        touched_.clear();
        spill_.clear();
        spill_best_.clear();
        window_first_visit_ = visit_ + 1;
    }

private:
    std::uint32_t count_at(std::uint32_t local, std::uint32_t id, std::int64_t bucket) const {
        const Cell* cell = nullptr;
        const std::uint64_t at = static_cast<std::uint64_t>(bucket) - static_cast<std::uint64_t>(first_bucket_);
        if (local != unknown_slot && bucket >= first_bucket_ && at < buckets_) {
            cell = &cells_[local * buckets_ + at];
        } else if (const auto it = spill_.find(SpillKey{id, bucket}); it != spill_.end()) {
            cell = &it->second;
        }
        return cell && cell->stamp >= window_first_visit_ ? cell->count : 0;
    }

    Ranked rank(std::uint32_t local, std::uint32_t id, std::int64_t peak) const {
        std::uint64_t votes = count_at(local, id, peak);
        if (peak > std::numeric_limits<std::int64_t>::min()) votes += count_at(local, id, peak - 1);
        if (peak < std::numeric_limits<std::int64_t>::max()) votes += count_at(local, id, peak + 1);
        return {true, votes, id, peak};
    }

    std::size_t slots_;
    std::size_t buckets_;
    std::int64_t first_bucket_;
    std::uint32_t block_first_ = 0;
    std::vector<Cell> cells_;
    std::vector<std::uint32_t> best_count_;
    std::vector<std::int64_t> best_bucket_;
    std::vector<std::uint32_t> slot_stamp_;
    std::vector<std::uint32_t> touched_;
    std::unordered_map<SpillKey, Cell, SpillHash> spill_;
    std::unordered_map<std::uint32_t, std::pair<std::uint32_t, std::int64_t>> spill_best_;
    std::uint32_t visit_ = 0;
    std::uint32_t window_first_visit_ = 1;
};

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

// Ranks the tracks in every window. The tracks are split into blocks small enough for the vote
// tables of all open windows to stay in cache; each block makes one pass over the recording, and
// each posting a fingerprint reaches is read once for all the windows that hold the fingerprint.
std::vector<TopTwo> rank_windows(const Index& index, Lists& lists, const Slots& slots,
                                 std::span<const Fingerprint> fingerprints, const std::vector<Window>& windows,
                                 std::uint64_t window_ms, std::uint64_t hop) {
    std::vector<TopTwo> ranking(windows.size());

    // Tables in rotation: window j uses table j mod K; windows K apart never share a fingerprint.
    const std::size_t tables = static_cast<std::size_t>(
        std::min<std::uint64_t>(windows.size(), window_ms / hop + 1));

    // Offsets lie between -1.16 x window and the end of the longest track.
    std::uint64_t longest = 0;
    for (const auto& [id, track] : index.tracks()) longest = std::max<std::uint64_t>(longest, track.duration_ms);
    const double reach = (static_cast<double>(longest) + max_span_ratio * static_cast<double>(window_ms)) / bucket_ms;
    std::int64_t first_bucket = 0;
    std::size_t buckets = 0;
    if ((reach + 4.0) * sizeof(Cell) * static_cast<double>(tables) <= static_cast<double>(dense_limit_bytes)) {
        first_bucket = bucket_of(-max_span_ratio * static_cast<double>(window_ms)) - 2;
        buckets = static_cast<std::size_t>(bucket_of(static_cast<double>(longest)) + 2 - first_bucket);
    }

    const std::size_t per_slot = buckets * sizeof(Cell) + 16;
    const std::size_t block_slots =
        std::clamp<std::size_t>(table_budget_bytes / (per_slot * tables), 1, std::max<std::size_t>(slots.count(), 1));
    const std::size_t blocks = std::max<std::size_t>((slots.count() + block_slots - 1) / block_slots, 1);

    std::vector<VoteTable> table;
    table.reserve(tables);
    for (std::size_t i = 0; i < tables; ++i) table.emplace_back(block_slots, buckets, first_bucket);

    // Per hash, the part of its list that belongs to the current block.
    struct Cursor {
        std::uint32_t block = std::numeric_limits<std::uint32_t>::max();
        std::uint32_t begin = 0;
        std::uint32_t end = 0;
    };
    std::vector<Cursor> cursors(hash_space);

    struct Visit {
        VoteTable* table;
        double rel;
        std::uint32_t visit;
    };
    std::vector<Visit> visits(tables);
    std::array<std::uint32_t, 27> probes;

    for (std::size_t block = 0; block < blocks; ++block) {
        const std::uint32_t first_slot = static_cast<std::uint32_t>(block * block_slots);
        const std::uint64_t id_lo = block == 0 ? 0 : slots.id(first_slot);
        const std::uint64_t id_hi = block + 1 == blocks ? std::uint64_t{1} << 32 : slots.id(first_slot + block_slots);
        for (auto& t : table) t.start_block(first_slot);

        std::size_t next_close = 0;
        for (const Fingerprint& f : fingerprints) {
            while (next_close < windows.size() && windows[next_close].end <= f.t_ms) {
                table[next_close % tables].close(slots, ranking[next_close]);
                ++next_close;
            }
            if (f.span == 0) continue;

            // Windows that hold t: start <= t < end.
            const std::uint64_t t = f.t_ms;
            std::uint64_t j_first = t >= window_ms ? (t - window_ms) / hop + 1 : 0;
            j_first = std::max<std::uint64_t>(j_first, next_close);
            const std::uint64_t j_last = std::min<std::uint64_t>(t / hop, windows.size() - 1);
            std::size_t open = 0;
            for (std::uint64_t j = j_first; j <= j_last; ++j) {
                if (t < windows[j].start || t >= windows[j].end) continue;
                VoteTable& vt = table[j % tables];
                visits[open++] = {&vt, static_cast<double>(t - windows[j].start), vt.next_visit()};
            }
            if (open == 0) continue;

            const SpanRange spans = matching_spans(f.span);
            const std::size_t probe_count = probe_hashes(f.hash, probes);
            for (std::size_t pi = 0; pi < probe_count; ++pi) {
                const std::uint32_t hash = probes[pi];
                const std::span<const Posting> list = lists.get(hash);
                Cursor& cursor = cursors[hash];
                if (cursor.block != block) {
                    if (cursor.block > block) cursor.end = 0;  // first use
                    cursor.block = static_cast<std::uint32_t>(block);
                    std::uint32_t at = cursor.end;
                    while (at < list.size() && list[at].track < id_lo) ++at;
                    cursor.begin = at;
                    while (at < list.size() && list[at].track < id_hi) ++at;
                    cursor.end = at;
                }
                for (std::uint32_t k = cursor.begin; k < cursor.end; ++k) {
                    const Posting& p = list[k];
                    if (!spans.contains(p.span)) continue;
                    const double ratio = span_ratio(p.span, f.span);
                    const std::uint32_t slot = slots.slot_of(p.track);
                    const std::uint32_t local = slot == unknown_slot ? unknown_slot : slot - first_slot;
                    const double stored = p.t_ms;
                    for (std::size_t v = 0; v < open; ++v) {
                        const std::int64_t bucket = bucket_of(stored - ratio * visits[v].rel);
                        visits[v].table->vote(local, p.track, bucket, visits[v].visit);
                    }
                }
            }
        }
        while (next_close < windows.size()) {
            table[next_close % tables].close(slots, ranking[next_close]);
            ++next_close;
        }
    }
    return ranking;
}

// The offset and ratio sums of a track's peak bucket and its neighbours in one window, counted
// again from that track's postings alone, in the order in which they voted.
void mean_of_peak(Lists& lists, std::span<const Fingerprint> window_prints, const Window& window,
                  std::uint32_t track, std::int64_t peak, std::uint64_t votes, Label& label) {
    double offset_sum[3] = {0.0, 0.0, 0.0};
    double ratio_sum[3] = {0.0, 0.0, 0.0};
    std::array<std::uint32_t, 27> probes;
    for (const Fingerprint& f : window_prints) {
        if (f.span == 0) continue;
        const double rel = static_cast<double>(f.t_ms - window.start);
        const SpanRange spans = matching_spans(f.span);
        bool counted[3] = {false, false, false};
        const std::size_t probe_count = probe_hashes(f.hash, probes);
        for (std::size_t pi = 0; pi < probe_count; ++pi) {
            const std::span<const Posting> list = lists.get(probes[pi]);
            const auto [first, last] = std::equal_range(
                list.begin(), list.end(), Posting{track, 0, 0, 0},
                [](const Posting& a, const Posting& b) { return a.track < b.track; });
            for (auto p = first; p != last; ++p) {
                if (!spans.contains(p->span)) continue;
                const double ratio = span_ratio(p->span, f.span);
                const double offset = static_cast<double>(p->t_ms) - ratio * rel;
                const std::int64_t bucket = bucket_of(offset);
                std::size_t at;
                if (bucket == peak) {
                    at = 1;
                } else if (bucket < peak && bucket == peak - 1) {
                    at = 0;
                } else if (bucket > peak && bucket == peak + 1) {
                    at = 2;
                } else {
                    continue;
                }
                if (counted[at]) continue;
                counted[at] = true;
                offset_sum[at] += offset;
                ratio_sum[at] += ratio;
            }
        }
    }
    const double n = static_cast<double>(votes);
    label.offset = (offset_sum[0] + offset_sum[1] + offset_sum[2]) / n;
    label.ratio = (ratio_sum[0] + ratio_sum[1] + ratio_sum[2]) / n;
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

Tracklist identify(const Index& index, std::span<const Fingerprint> fingerprints, std::uint64_t duration_ms,
                   const IdentifyParams& params) {
    Tracklist result;
    result.mix_duration_ms = duration_ms;
    if (fingerprints.empty() || duration_ms == 0 || params.window_ms == 0) return result;

    const std::uint64_t hop = std::max<std::uint64_t>(params.hop_ms, 1);
    const std::vector<Window> windows = windows_of(duration_ms, params.window_ms, hop);
    Lists lists(index);
    const Slots slots(index);
    const std::vector<TopTwo> ranking =
        rank_windows(index, lists, slots, fingerprints, windows, params.window_ms, hop);

    const auto before = [](const Fingerprint& f, std::uint64_t t) { return f.t_ms < t; };
    std::vector<Label> labels(windows.size());
    for (std::size_t j = 0; j < windows.size(); ++j) {
        Label& label = labels[j];
        label.start = windows[j].start;
        label.end = windows[j].end;
        const TopTwo& r = ranking[j];
        if (!r.top.present) continue;
        const std::uint64_t top = r.top.votes;
        const std::uint64_t second = r.second.present ? r.second.votes : 0;
        const float ratio = second == 0 ? std::numeric_limits<float>::max()
                                        : static_cast<float>(top) / static_cast<float>(second);
        if (top < params.min_votes || !(ratio >= params.min_ratio)) continue;
        label.present = true;
        label.track = r.top.id;
        label.votes = static_cast<std::uint32_t>(std::min<std::uint64_t>(top, std::numeric_limits<std::uint32_t>::max()));
        label.confidence = static_cast<float>(top) / static_cast<float>(top + second);
        const auto first = std::lower_bound(fingerprints.begin(), fingerprints.end(), windows[j].start, before);
        const auto last = std::lower_bound(first, fingerprints.end(), windows[j].end, before);
        mean_of_peak(lists, {first, last}, windows[j], r.top.id, r.top.peak, top, label);
    }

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

}  // namespace vantorell_fingerprint::identify
