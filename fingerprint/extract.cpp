#include "fingerprint/extract.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <utility>

#include "base/numeric.h"
#include "fingerprint/fft.h"

namespace vantorell_fingerprint {
namespace {

constexpr float kGateDb = -50.0f;          // a frame whose loudest band is below this is skipped
constexpr float kRelativeDb = 28.0f;       // candidates lie within this of the frame's loudest band
constexpr float kThresholdFloorDb = -55.0f;
constexpr float kMinMagnitude = 1e-12f;
constexpr std::size_t kTileSlots = (kBands + 7) / 8;
constexpr std::size_t kCompactAfter = 8192;

constexpr float kMinDt = 4.0f;             // frames from anchor to a partner peak
constexpr float kMaxDt = 42.0f;
constexpr int kMaxBandStep = 60;
constexpr std::size_t kMaxPartners = 4;
constexpr std::size_t kTriplesPerAnchor = 2;
constexpr float kMinRatio = 0.08f;
constexpr float kMaxRatio = 0.92f;
constexpr std::size_t kOctaves = 6;
constexpr std::size_t kPerOctaveAndSecond = 4;

using Levels = std::array<float, kBands>;

// Periodic Hann window: sin^2(pi*i/2048), in single precision.
std::array<float, kFrameLength> make_window() {
    std::array<float, kFrameLength> window{};
    const float pi = std::numbers::pi_v<float>;
    const float step = 1.0f / static_cast<float>(kFrameLength);
    for (std::size_t i = 0; i < kFrameLength; ++i) {
        const float s = std::sin((static_cast<float>(i) * pi) * step);
        window[i] = s * s;
    }
    return window;
}

BandTable make_band_table() {
    BandTable table{};
    const float step = 1.0f / static_cast<float>(kFrameLength);
    for (std::size_t i = 1; i + 1 < kBins; ++i) {
        const float f = (static_cast<float>(i) * static_cast<float>(kSampleRate)) * step;
        if (f >= 80.0f && f < 5000.0f) {
            table[i] = static_cast<std::uint16_t>(std::log2(f / 80.0f) * 24.0f);
        }
    }
    return table;
}

// The band table as runs of bins: bands grow with the bin, so each band's bins are contiguous.
struct BandRun {
    std::uint16_t band;
    std::uint16_t first;
    std::uint16_t end;
};

std::vector<BandRun> make_band_runs(const BandTable& table) {
    std::vector<BandRun> runs;
    for (std::size_t i = 0; i < kBins; ++i) {
        if (!table[i]) continue;
        const auto bin = static_cast<std::uint16_t>(i);
        if (!runs.empty() && runs.back().band == *table[i] && runs.back().end == bin) {
            ++runs.back().end;
        } else {
            runs.push_back({*table[i], bin, static_cast<std::uint16_t>(bin + 1)});
        }
    }
    return runs;
}

struct Tables {
    std::array<float, kFrameLength> window = make_window();
    BandTable bands = make_band_table();
    std::vector<BandRun> runs = make_band_runs(bands);
    std::size_t first_bin = runs.front().first;  // the mapped bins are contiguous
    std::size_t end_bin = runs.back().end;
};

// Computed once per process and never written again, so instances on many threads share them.
const Tables& tables() {
    static const Tables instance;
    return instance;
}

} // namespace

const BandTable& band_table() { return tables().bands; }

std::uint32_t frames_to_ms(float frames) {
    const float ms = ((frames * 256.0f) * 1000.0f) / static_cast<float>(kSampleRate);
    return vantorell_base::round_to<std::uint32_t>(ms);
}

struct Fingerprinter::State {
    RealFft fft{kFrameLength};
    const Tables& tables = vantorell_fingerprint::tables();

    std::vector<float> samples;
    std::size_t offset = 0;          // first sample of the next frame
    std::uint32_t frame_counter = 0;
    std::uint32_t pick_end = std::numeric_limits<std::uint32_t>::max();  // frames from here are not picked

    // The last three frames' band levels, oldest first.
    std::array<std::uint32_t, 3> history_frames{};
    std::array<Levels, 3> history{};
    std::size_t history_size = 0;

    std::array<double, kBins> power{};  // |X|^2 of the current frame

    std::vector<Event> peaks;

    std::array<std::optional<Event>, kTileSlots> tile{};
    std::uint32_t tile_group = 0;
    bool tile_active = false;

    void analyse_frame(const float* in);
    void band_levels(Levels& levels);
    void pick(std::uint32_t m, const Levels& prev, const Levels& cur, const Levels& next);
    void emit_tile();
};

void Fingerprinter::State::band_levels(Levels& levels) {
    const auto bins = fft.forward();
    // |X|^2 as the exact double sum of two float squares: its square root rounded to float is
    // hypot(re, im).
    for (std::size_t k = tables.first_bin; k < tables.end_bin; ++k) {
        const double re = bins[k].real();
        const double im = bins[k].imag();
        power[k] = re * re + im * im;
    }
    levels.fill(kLevelFloor);
    // The band's level is the highest of its bins' levels. Square root, rounding and 20*log10
    // all rise with the power, so the largest power of the band gives that level at the cost of
    // one logarithm.
    for (const BandRun& run : tables.runs) {
        double best = -1.0;
        for (std::size_t k = run.first; k < run.end; ++k) {
            best = power[k] > best ? power[k] : best;  // a NaN power never wins
        }
        float magnitude = static_cast<float>(std::sqrt(best));
        if (!(magnitude <= std::numeric_limits<float>::max())) {
            // Only absurd or non-finite samples get here: a bin whose magnitude is infinite
            // counts as the floor, and the band keeps the largest finite one.
            magnitude = 0.0f;
            for (std::size_t k = run.first; k < run.end; ++k) {
                const auto m = static_cast<float>(std::sqrt(power[k]));
                if (m > magnitude && m <= std::numeric_limits<float>::max()) magnitude = m;
            }
        }
        if (magnitude > kMinMagnitude) levels[run.band] = 20.0f * std::log10(magnitude);
    }
}

void Fingerprinter::State::analyse_frame(const float* in) {
    const std::uint32_t n = frame_counter++;
    const float* window = tables.window.data();
    float* out = fft.input().data();
    for (std::size_t i = 0; i < kFrameLength; ++i) out[i] = in[i] * window[i];

    if (history_size == 3) {
        // Drop the oldest frame.
        std::rotate(history.begin(), history.begin() + 1, history.end());
        std::rotate(history_frames.begin(), history_frames.begin() + 1, history_frames.end());
        history_size = 2;
    }
    band_levels(history[history_size]);
    history_frames[history_size] = n;
    ++history_size;
    if (history_size == 3 && history_frames[1] < pick_end) pick(history_frames[1], history[0], history[1], history[2]);
}

void Fingerprinter::State::pick(std::uint32_t m, const Levels& prev, const Levels& cur, const Levels& next) {
    const float loudest = *std::max_element(cur.begin(), cur.end());
    if (loudest < kGateDb) return;
    const float threshold = std::max(loudest - kRelativeDb, kThresholdFloorDb);
    const float mf = static_cast<float>(m);
    const std::uint32_t group = m & ~std::uint32_t{7};

    for (std::size_t k = 1; k + 1 < kBands; ++k) {
        const float level = cur[k];
        if (!(level >= threshold && level > cur[k - 1] && level > cur[k + 1])) continue;

        const float d = (prev[k] - 2.0f * level) + next[k];
        float time = mf;
        if (!(std::fabs(d) < 0.001f)) {
            time = mf + std::clamp((0.5f * (prev[k] - next[k])) / d, -0.5f, 0.5f);
            if (!std::isfinite(time)) time = mf;
        }

        if (!tile_active || tile_group != group) {
            if (tile_active) emit_tile();
            tile.fill(std::nullopt);
            tile_group = group;
            tile_active = true;
        }
        auto& entry = tile[k / 8];
        if (!entry || entry->level < level) entry = Event{time, level, static_cast<std::uint16_t>(k)};
    }
}

void Fingerprinter::State::emit_tile() {
    for (const auto& entry : tile) {
        if (entry) peaks.push_back(*entry);
    }
}

Fingerprinter::Fingerprinter() : state_(std::make_unique<State>()) {}
Fingerprinter::~Fingerprinter() = default;
Fingerprinter::Fingerprinter(Fingerprinter&&) noexcept = default;
Fingerprinter& Fingerprinter::operator=(Fingerprinter&&) noexcept = default;

std::size_t Fingerprinter::push(std::span<const float> samples) {
    State& s = *state_;
    if (s.offset > kCompactAfter && s.offset > s.samples.size() / 2) {
        s.samples.erase(s.samples.begin(), s.samples.begin() + static_cast<std::ptrdiff_t>(s.offset));
        s.offset = 0;
    }
    s.samples.insert(s.samples.end(), samples.begin(), samples.end());
    while (s.samples.size() - s.offset >= kFrameLength) {
        s.analyse_frame(s.samples.data() + s.offset);
        s.offset += kHop;
    }
    return s.samples.size() - s.offset;
}

std::vector<Event> Fingerprinter::part_peaks(std::span<const float> samples, std::uint32_t first_frame,
                                             std::uint32_t pick_end) {
    Fingerprinter part;
    State& s = *part.state_;
    s.frame_counter = first_frame;
    s.pick_end = pick_end;
    for (std::size_t at = 0; at + kFrameLength <= samples.size(); at += kHop) {
        s.analyse_frame(samples.data() + at);
    }
    return std::move(part).finish_peaks();
}

std::vector<Event> Fingerprinter::finish_peaks() && {
    State& s = *state_;
    if (s.tile_active) s.emit_tile();
    s.tile_active = false;
    std::vector<Event> peaks = std::move(s.peaks);
    state_.reset();
    return peaks;
}

std::vector<Fingerprint> Fingerprinter::finish() && {
    return triples(std::move(*this).finish_peaks());
}

namespace {

struct Scored {
    float score;
    Fingerprint fingerprint;
};

int band_distance(const Event& a, const Event& b) { return std::abs(int{a.band} - int{b.band}); }

// A stable sort for the short lists of one anchor; std::stable_sort would allocate a buffer on
// every call.
template <class T, class Less>
void small_stable_sort(std::vector<T>& items, Less less) {
    for (std::size_t i = 1; i < items.size(); ++i) {
        T item = std::move(items[i]);
        std::size_t j = i;
        for (; j > 0 && less(item, items[j - 1]); --j) items[j] = std::move(items[j - 1]);
        items[j] = std::move(item);
    }
}

} // namespace

std::vector<Event> sort_peaks(std::vector<Event> peaks) {
    std::stable_sort(peaks.begin(), peaks.end(), [](const Event& a, const Event& b) {
        return a.frame < b.frame || (a.frame == b.frame && a.band < b.band);
    });
    // Peaks lie in bands 0 to 143; anything else cannot come from a Fingerprinter.
    std::erase_if(peaks, [](const Event& e) { return e.band >= kBands; });
    return peaks;
}

// An anchor's time only grows along the sorted list (every step of frames_to_ms rounds
// monotonically), so the anchors of one second are contiguous.
bool is_second_boundary(std::span<const Event> sorted, std::size_t at) {
    if (at == 0 || at >= sorted.size()) return true;
    return frames_to_ms(sorted[at - 1].frame) / 1000 != frames_to_ms(sorted[at].frame) / 1000;
}

std::vector<Fingerprint> triples(std::vector<Event> peaks) {
    const std::vector<Event> sorted = sort_peaks(std::move(peaks));
    return triples_of_anchors(sorted, 0, sorted.size());
}

std::vector<Fingerprint> triples_of_anchors(std::span<const Event> peaks, std::size_t begin, std::size_t end) {
    end = std::min(end, peaks.size());
    std::vector<Scored> collected;
    std::vector<const Event*> partners;
    std::array<const Event*, kBands> strongest{};  // per band, for the current anchor
    std::vector<Scored> scored;
    for (std::size_t i = begin; i < end; ++i) {
        const Event& a = peaks[i];
        // The strongest partner of each band (the first found of equal ones)...
        partners.clear();
        for (std::size_t j = i + 1; j < peaks.size(); ++j) {
            const Event& p = peaks[j];
            const float dt = p.frame - a.frame;
            if (dt < kMinDt) continue;
            if (dt > kMaxDt) break;
            const int step = band_distance(p, a);
            if (step < 1 || step > kMaxBandStep) continue;
            const Event*& best = strongest[p.band];
            if (best == nullptr) {
                best = &p;
                partners.push_back(&p);
            } else if (p.level > best->level) {
                best = &p;
            }
        }
        for (const Event*& p : partners) p = std::exchange(strongest[p->band], nullptr);
        // ...then the strongest four, equal levels in ascending band order.
        const std::size_t keep = std::min(partners.size(), kMaxPartners);
        std::partial_sort(partners.begin(), partners.begin() + static_cast<std::ptrdiff_t>(keep), partners.end(),
                          [](const Event* x, const Event* y) {
                              return x->level > y->level || (x->level == y->level && x->band < y->band);
                          });
        partners.resize(keep);

        scored.clear();
        const std::uint32_t t_ms = frames_to_ms(a.frame);
        for (std::size_t x = 0; x < partners.size(); ++x) {
            for (std::size_t y = x + 1; y < partners.size(); ++y) {
                const Event& b = partners[y]->frame < partners[x]->frame ? *partners[y] : *partners[x];
                const Event& c = &b == partners[x] ? *partners[y] : *partners[x];
                if (band_distance(b, c) > kMaxBandStep) continue;
                const float r = (b.frame - a.frame) / (c.frame - a.frame);
                if (!(r >= kMinRatio && r < kMaxRatio)) continue;
                const int q = std::clamp(static_cast<int>(std::floor(16.0f * r)), 1, 15);
                const std::uint32_t c_ms = frames_to_ms(c.frame);
                const std::uint32_t span = std::clamp<std::uint32_t>(c_ms > t_ms ? c_ms - t_ms : 0, 1, 65535);
                const auto hash = static_cast<std::uint32_t>(int{a.band} - int{b.band} + 64) |
                                  static_cast<std::uint32_t>(int{b.band} - int{c.band} + 64) << 7 |
                                  static_cast<std::uint32_t>(q) << 14;
                const float score = (a.level + b.level) + c.level;
                scored.push_back({score, {hash, t_ms, a.band, static_cast<std::uint16_t>(span)}});
            }
        }
        small_stable_sort(scored, [](const Scored& x, const Scored& y) { return x.score > y.score; });
        const std::size_t best_two = std::min(scored.size(), kTriplesPerAnchor);
        collected.insert(collected.end(), scored.begin(), scored.begin() + static_cast<std::ptrdiff_t>(best_two));
    }

    // At most four per octave of the anchor band and per second, the highest scores first.
    std::stable_sort(collected.begin(), collected.end(), [](const Scored& x, const Scored& y) {
        return x.fingerprint.t_ms / 1000 < y.fingerprint.t_ms / 1000;
    });
    std::vector<Fingerprint> kept;
    for (auto group = collected.begin(); group != collected.end();) {
        const std::uint32_t second = group->fingerprint.t_ms / 1000;
        const auto end = std::find_if(group, collected.end(),
                                      [&](const Scored& s) { return s.fingerprint.t_ms / 1000 != second; });
        std::stable_sort(group, end, [](const Scored& x, const Scored& y) { return x.score > y.score; });
        std::array<std::size_t, kOctaves> counters{};
        for (auto it = group; it != end; ++it) {
            auto& counter = counters[std::min<std::size_t>(it->fingerprint.band / 24, kOctaves - 1)];
            if (counter < kPerOctaveAndSecond) {
                ++counter;
                kept.push_back(it->fingerprint);
            }
        }
        group = end;
    }
    std::stable_sort(kept.begin(), kept.end(),
                     [](const Fingerprint& x, const Fingerprint& y) { return x.t_ms < y.t_ms; });
    return kept;
}

} // namespace vantorell_fingerprint
