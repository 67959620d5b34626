/*
 * Finds the hand-overs of a recording, has a clip from each span named by AudD and folds the
 * answers into a tracklist. The file is decoded twice because clip positions are known only once
 * the finder has taken in the whole signal. In identify_recording, spans, windows and clips run in
 * parallel: entry i of each belongs to the same span, so their order must not change between the
 * stages. The request loop turns the pairs into Heard records, one per span, and tracklist merges
 * and numbers them. choose_token stands apart and only picks the token text.
 */
#include "online/identify.h"

#include <algorithm>
#include <limits>

#include "audio/analysis.h"
#include "audio/decode.h"
#include "base/numeric.h"
#include "base/text.h"
#include "fingerprint/extract.h"

namespace vantorell_online {
namespace {

using vantorell_audio::decode::Reader;
using vantorell_base::saturating_add;
using vantorell_base::saturating_mul;
using vantorell_fingerprint::Segment;

constexpr std::size_t chunk_frames = 16384;
constexpr std::uint32_t analysis_rate = vantorell_fingerprint::kSampleRate;
// Compared with >=, so a clip of exactly 4000 ms is still sent. A shorter one stays unnamed
// without leaving a note.
constexpr std::uint64_t shortest_clip_ms = 4000;

constexpr const char* no_token_note =
    "paste an AudD token to name these. The times are the handovers, and no clips were sent.";

// Reports a reading pass's progress once per whole percent of the frames the file states.
class PassProgress {
public:
    // `progress` is kept by reference and must outlive this object. An unstated frame count
    // becomes 0, which silences after_chunk.
    PassProgress(const ProgressFn& progress, IdentifyStage stage, std::uint64_t total_spans,
                 std::optional<std::uint64_t> frames)
        : progress_(progress), stage_(stage), spans_(total_spans), frames_(frames.value_or(0)) {}

    // Rounds down to a whole percent and reports only a change: 16384 of 3969000 frames is 0.41,
    // reported as 0. The cap at 100 covers a file that holds more frames than it states.
    void after_chunk(std::uint64_t frames_read) {
        if (frames_ == 0) return;
        const float share = static_cast<float>(frames_read) / static_cast<float>(frames_) * 100.0f;
        const auto percent = static_cast<int>(std::min(100.0f, share));
        if (percent == last_) return;
        last_ = percent;
        report(static_cast<float>(percent) / 100.0f);
    }

    // Reports 1 even when the last chunk already did; without a stated length this is the pass's
    // only report.
    void at_end() { report(1.0f); }

private:
    void report(float fraction) {
        if (!progress_) return;
        const IdentifyProgress p{0, spans_, 0, fraction, stage_};
        progress_(p);
    }

    const ProgressFn& progress_;
    IdentifyStage stage_;
    std::uint64_t spans_;
    std::uint64_t frames_;
    // Below any percent, so the first chunk's 0 counts as a change.
    int last_ = -1;
};

// A clip's frames at the recording's own rate, `end` excluded.
struct Window {
    std::uint64_t start = 0;
    std::uint64_t end = 0;
};

}  // namespace

vantorell_fingerprint::HandoverParams handover_params() {
    return {.scales_ms = {8000, 24000, 48000, 96000},
            .min_gap_ms = 45000,
            .settle_ms = 40000,
            .clip_ms = 12000,
            .min_span_ms = 4000,
            .edge_ms = 8000};
}

std::expected<CataloguePass, OnlineError> identify_recording(const std::filesystem::path& recording,
                                                             std::string_view token,
                                                             const ProgressFn& progress) {
    // First pass: the analysis signal into the hand-over finder.
    std::vector<vantorell_fingerprint::Handover> spans;
    std::uint64_t duration_ms = 0;
    {
        // The finder lives only in this block, so its memory is released before the clips are
        // collected.
        vantorell_fingerprint::BoundaryFinder finder;
        vantorell_audio::analysis::Options options;
        options.progress = [&](float fraction) {
            if (progress) progress(IdentifyProgress{0, 0, 0, fraction, IdentifyStage::Handovers});
        };
        auto read = vantorell_audio::analysis::read_mono(
            recording, analysis_rate, [&](std::span<const float> mono) { finder.push(mono); }, options);
        if (!read) return std::unexpected(std::move(read).error());
        duration_ms = read->duration_ms();
        spans = finder.handovers(duration_ms, handover_params());
    }

    // Second pass: every clip copied out in one sequential read, nothing seeked.
    std::vector<Clip> clips;
    {
        auto reader = Reader::open(recording);
        if (!reader) return std::unexpected(reader.error());
        const std::uint32_t rate = std::max<std::uint32_t>(reader->sample_rate, 1);
        // At least 1, because the frame count of each chunk is divided by it.
        const std::uint16_t channels = std::max<std::uint16_t>(reader->channels, 1);
        PassProgress pass(progress, IdentifyStage::Clips, spans.size(), reader->frames);
        std::vector<Window> windows;
        clips.reserve(spans.size());
        windows.reserve(spans.size());
        for (const auto& span : spans) {
            clips.push_back(Clip{{}, rate, channels});
            // Multiplying before dividing keeps the part below a second: 22050 Hz at 12345 ms
            // gives frame 272207. Saturation stops a huge time from wrapping round to an early
            // frame.
            const std::uint64_t start = saturating_mul(std::uint64_t{rate}, span.clip_start_ms) / 1000;
            const std::uint64_t length = saturating_mul(std::uint64_t{rate}, span.clip_len_ms) / 1000;
            windows.push_back({start, saturating_add(start, length)});
        }
        std::uint64_t pos = 0;
        for (;;) {
            auto chunk = reader->read_chunk(chunk_frames);
            if (!chunk) return std::unexpected(chunk.error());
            // An empty chunk value marks the end of the recording, as opposed to the error above.
            if (!*chunk) break;
            const std::vector<float>& samples = **chunk;
            const std::uint64_t f = samples.size() / channels;
            for (std::size_t i = 0; i < windows.size(); ++i) {
                const Window& w = windows[i];
                // Passing this test means w.end > pos, so the subtraction for local_end cannot
                // wrap below zero.
                if (w.start >= pos + f || w.end <= pos) continue;
                // Positions within the chunk, in frames. A window of 20000 to 60000 takes frames
                // 3616 to 16384 of the chunk at 16384, then all of the next, then the first 10848
                // of the one at 49152: 40000 in all.
                const std::uint64_t local_start = w.start > pos ? w.start - pos : 0;
                const std::uint64_t local_end = std::min(w.end - pos, f);
                if (local_start >= local_end) continue;
                clips[i].samples.insert(clips[i].samples.end(), samples.begin() + local_start * channels,
                                        samples.begin() + local_end * channels);
            }
            pos += f;
            pass.after_chunk(pos);
        }
        pass.at_end();
    }

    // Requests, one after the other; the first failure ends the naming.
    CataloguePass result;
    const std::string_view key = vantorell_base::trim(token);
    // A note also stops the sending: the loop below makes requests only while there is none.
    if (key.empty()) result.note = no_token_note;
    std::vector<Heard> heards;
    heards.reserve(spans.size());
    std::uint64_t done = 0;
    for (std::size_t i = 0; i < spans.size(); ++i) {
        const auto& span = spans[i];
        Heard heard{std::nullopt, span.start_ms, span.end_ms};
        const Clip& clip = clips[i];
        // The clip is empty when its window lies beyond the last decoded frame. A skipped span
        // still gets its Heard, so the tracklist has no hole.
        if (!result.note && span.clip_len_ms >= shortest_clip_ms && !clip.samples.empty()) {
            // Counted before the request, so that a failed one is included.
            ++done;
            if (progress) {
                const IdentifyProgress p{done, spans.size(), span.start_ms,
                                         static_cast<float>(done) / static_cast<float>(spans.size()),
                                         IdentifyStage::Recognize};
                progress(p);
            }
            auto answer = audd::recognize_clip(clip.samples, clip.sample_rate, clip.channels, key);
            // A successful answer may hold no record; the span then stays unknown and the requests
            // go on.
            if (answer) heard.hit = std::move(*answer);
            else {
                result.note = answer.error().text();
                result.request_failed = true;
            }
        }
        heards.push_back(std::move(heard));
    }
    result.tracklist = tracklist(heards, duration_ms);
    result.clips_sent = done;
    return result;
}

vantorell_fingerprint::Tracklist tracklist(const std::vector<Heard>& heards, std::uint64_t duration_ms) {
    vantorell_fingerprint::Tracklist list;
    list.mix_duration_ms = duration_ms;
    for (const Heard& heard : heards) {
        Segment s;
        s.start_ms = heard.start_ms;
        s.end_ms = heard.end_ms;
        s.votes = 1;
        s.tempo_ratio = 1.0f;
        if (heard.hit) {
            s.artist = heard.hit->artist;
            s.title = heard.hit->title;
            s.release = heard.hit->album;
            s.path = heard.hit->song_link;
            s.confidence = heard.hit->confidence;
            s.track_position_ms = heard.hit->timecode_ms;
        } else {
            s.title = "Unknown";
        }
        if (!list.segments.empty()) {
            Segment& kept = list.segments.back();
            // Unknown spans have no artist, so the first test keeps them from merging with each
            // other.
            if (!s.artist.empty() && s.artist == kept.artist && s.title == kept.title) {
                // Only the end, votes and confidence change; start, link and track position stay
                // those of the first span.
                kept.end_ms = s.end_ms;
                // Stops at the maximum, since wrapping to 0 would make the mean below divide by
                // zero.
                if (kept.votes < std::numeric_limits<std::uint32_t>::max()) ++kept.votes;
                const auto votes = static_cast<float>(kept.votes);
                // Running mean over the merged spans: 0.9 and 0.6 give 0.75, then 0.3 gives (0.3 +
                // 2 * 0.75) / 3 = 0.6.
                kept.confidence = (s.confidence + (votes - 1.0f) * kept.confidence) / votes;
                continue;
            }
        }
        list.segments.push_back(std::move(s));
    }
    // Numbered after merging, so the numbers have no gaps.
    std::uint32_t index = 0;
    for (Segment& s : list.segments) s.index = ++index;
    return list;
}

std::string choose_token(const std::optional<std::string>& given, const char* environment) {
    if (given) {
        const std::string_view trimmed = vantorell_base::trim(*given);
        if (!trimmed.empty()) return std::string(trimmed);
    }
    if (environment != nullptr && vantorell_base::is_utf8(environment)) return environment;
    return {};
}

}  // namespace vantorell_online
