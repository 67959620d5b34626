// Audio fingerprints. A Fingerprinter turns mono 11025 Hz samples, pushed in chunks of any size,
// into spectral peaks (2048-sample frames every 256 samples, 144 bands of 24 per octave from
// 80 Hz, a loudness gate, strict maxima across bands, tiles of 8 frames by 8 bands), and finish()
// turns the peaks into hashed triples. The result depends only on the concatenated samples, never
// on how they were cut into chunks. Arithmetic is single precision in a fixed order: stored
// fingerprints of a library depend on it.
//
// One Fingerprinter per stream and per thread; instances share no mutable state.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace vantorell_fingerprint {

class RealFft;

inline constexpr std::uint32_t kSampleRate = 11025;
inline constexpr std::size_t kFrameLength = 2048;
inline constexpr std::size_t kHop = 256;
inline constexpr std::size_t kBins = kFrameLength / 2 + 1;
inline constexpr std::size_t kBands = 144;
inline constexpr float kLevelFloor = -120.0f;

// One hashed peak triple.
struct Fingerprint {
    // Bits 0-6: anchor band - second band + 64; bits 7-13: second band - third band + 64;
    // bits 14-17: the quantised timing ratio of the second peak (1 to 15).
    std::uint32_t hash = 0;
    std::uint32_t t_ms = 0;   // the anchor's time from the start of the stream
    std::uint16_t band = 0;   // the anchor's band, 0 to 143
    std::uint16_t span = 0;   // anchor to third peak in milliseconds, 1 to 65535

    bool operator==(const Fingerprint&) const = default;
};

// One picked spectral peak.
struct Event {
    float frame = 0.0f;       // refined time in frames, within half a frame of its own frame
    float level = 0.0f;       // band level in dB of the unnormalised spectrum
    std::uint16_t band = 0;   // 1 to 142

    bool operator==(const Event&) const = default;
};

// Frame number `frames` (a time on the 256-sample hop scale) in milliseconds, rounded half away
// from zero and saturated to the u32 range.
std::uint32_t frames_to_ms(float frames);

// The band of each spectrum bin, or none outside 80 Hz to 5000 Hz.
using BandTable = std::array<std::optional<std::uint16_t>, kBins>;
const BandTable& band_table();

// Forms the hashed triples of a peak list (any order), sorted by t_ms.
std::vector<Fingerprint> triples(std::vector<Event> peaks);

// The two steps of triples(), for callers that form the triples of a long stream in pieces.
// sort_peaks puts the peaks in the order triples() reads them (by frame, then band, emission order
// kept among equals; peaks outside the bands dropped). triples_of_anchors forms the triples whose
// anchors are sorted[begin, end), partners read from all of `sorted`; where every cut between
// pieces lies at a whole second of the anchors' times (see is_second_boundary), the pieces'
// triples, concatenated in order, are triples() of the whole list.
std::vector<Event> sort_peaks(std::vector<Event> peaks);
std::vector<Fingerprint> triples_of_anchors(std::span<const Event> sorted, std::size_t begin, std::size_t end);
// True when sorted[at - 1] and sorted[at] are anchors of different seconds, or `at` is 0 or the
// end of the list.
bool is_second_boundary(std::span<const Event> sorted, std::size_t at);

class Fingerprinter {
public:
    Fingerprinter();
    ~Fingerprinter();
    Fingerprinter(Fingerprinter&&) noexcept;
    Fingerprinter& operator=(Fingerprinter&&) noexcept;

    // Appends mono samples and analyses every frame that became complete. Returns the number of
    // buffered samples from the start of the next frame, always below 2048. Any values are
    // accepted; non-finite ones only make the frames that hold them silent.
    std::size_t push(std::span<const float> samples);

    // Consumes the fingerprinter: its fingerprints, sorted by t_ms.
    std::vector<Fingerprint> finish() &&;

    // Consumes the fingerprinter: its peaks in emission order, before triples are formed.
    std::vector<Event> finish_peaks() &&;

    // The peaks of a part of a stream, for analysing a long stream in parts at once. `samples`
    // start at frame `first_frame` of the stream (sample 256 * first_frame) and are read in
    // place; frames keep their numbers in the stream, and only frames below `pick_end` are
    // picked. With first_frame = a - 1 (or 0 when a is 0), samples to the end of frame b and
    // pick_end = b, for a and b multiples of 8, these are exactly the peaks that the whole
    // stream's fingerprinter emits for frames a to b - 1, in the same order.
    static std::vector<Event> part_peaks(std::span<const float> samples, std::uint32_t first_frame, std::uint32_t pick_end);

private:
    struct State;
    std::unique_ptr<State> state_;
};

} // namespace vantorell_fingerprint
