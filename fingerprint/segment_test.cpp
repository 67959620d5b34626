/*
 * These tests drive BoundaryFinder from samples to spans and call segment::novelty directly on
 * hand-made chroma. Simple signals come from tone; the chunking and splice tests generate theirs
 * with the sox command, so it must be installed. Expected values are worked out from the frame
 * length, hop and thresholds in the implementation, so changing those constants means
 * recalculating them here.
 */
#include "fingerprint/segment.h"

#include <cmath>
#include <cstring>
#include <numbers>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/testing.h"

namespace vantorell_fingerprint {
namespace {

using vantorell_testing::must;
using vantorell_testing::quote;
using vantorell_testing::TempDir;

// The settings online identification uses.
HandoverParams set_params() {
    // The values follow the member order of HandoverParams: scales, min_gap_ms, settle_ms,
    // clip_ms, min_span_ms, edge_ms. Divided by 185, the scales become half-widths of 43, 129, 259
    // and 518 frames.
    return {{8000, 24000, 48000, 96000}, 45000, 40000, 12000, 4000, 8000};
}

// Mono 11025 Hz float samples from sox: `inputs` are its input files (or "-n" with options),
// `effects` what follows the output.
std::vector<float> sox_samples(const TempDir& dir, const std::string& inputs,
                               const std::string& effects = "") {
    const auto raw = dir / "out.raw";
    // Raw output has no header, so the file is nothing but 32-bit floats and its size gives the
    // sample count.
    must("sox " + inputs + " -r 11025 -c 1 -e floating-point -b 32 -t raw " + quote(raw.string()) +
         " " + effects);
    const std::string bytes = vantorell_testing::read_file(raw);
    std::vector<float> samples(bytes.size() / sizeof(float));
    // Copying the bytes avoids reading floats through a char pointer, which could break aliasing
    // and alignment rules.
    std::memcpy(samples.data(), bytes.data(), samples.size() * sizeof(float));
    return samples;
}

std::vector<float> tone(double hz, double seconds, float amplitude = 0.5f) {
    std::vector<float> out(static_cast<std::size_t>(seconds * 11025));
    for (std::size_t i = 0; i < out.size(); ++i) {
        out[i] = amplitude * static_cast<float>(std::sin(2.0 * std::numbers::pi * hz * i / 11025.0));
    }
    return out;
}

void expect_single_span(const std::vector<Handover>& spans, std::uint64_t end_ms) {
    // The assertion leaves this helper before spans[0] is read from an empty vector; the calling
    // test itself carries on.
    ASSERT_EQ(spans.size(), 1u);
    EXPECT_EQ(spans[0].start_ms, 0u);
    EXPECT_EQ(spans[0].end_ms, end_ms);
}

TEST(HandoverClip, PlacedByTheSpansLength) {
    struct Case {
        std::uint64_t span_ms, clip_start_ms, clip_len_ms;
    };
    // For 180000 the trim is 8000 at each end, leaving 164000, so the clip starts at 8000 + 152000
    // / 2 = 84000. For 10000 a fifth is 2000, and the remaining 6000 is below the clip limit and
    // used whole.
    const Case cases[] = {
        {3000, 0, 3000},        // short: the whole span, untrimmed
        {6665, 0, 6665},        // trimming would leave 3999 ms: not trimmed
        {6666, 1333, 4000},     // a fifth trimmed from each end
        {10000, 2000, 6000},
        {60000, 24000, 12000},  // trimmed by edge_ms, clip centred
        {180000, 84000, 12000},
        {0, 0, 0},
    };
    for (const auto& c : cases) {
        // No audio: the recording is one span of the given duration.
        const BoundaryFinder finder;
        const auto spans = finder.handovers(c.span_ms, set_params());
        ASSERT_EQ(spans.size(), 1u) << c.span_ms;
        EXPECT_EQ(spans[0], (Handover{0, c.span_ms, c.clip_start_ms, c.clip_len_ms})) << c.span_ms;
    }
}

TEST(BoundaryFinder, SilenceShortOrUnscaledInputIsOneSpan) {
    struct Case {
        const char* name;
        std::vector<float> samples;
        std::uint64_t duration_ms;
        bool no_scales;
    };
    // There is a real change of pitch here, so only the length prevents a cut: 15 s gives 79
    // frames, and 79 / 2 = 39 is below the first half-width of 43.
    std::vector<float> chord_change = tone(452.9, 8);
    const auto second = tone(320.0, 7);
    chord_change.insert(chord_change.end(), second.begin(), second.end());
    // Each case reaches the single span in its own way: one sample short of a frame, chroma that
    // is all zero, too few frames for the first scale, or an empty scale list.
    const Case cases[] = {
        {"no frame", std::vector<float>(4095, 0.3f), 5000, false},
        {"silence", std::vector<float>(60 * 11025, 0.0f), 60000, false},
        {"below the silence threshold", tone(440, 60, 1e-5f), 60000, false},
        {"shorter than twice the first scale", chord_change, 15000, false},
        {"no scales", tone(440, 60), 60000, true},
    };
    for (const auto& c : cases) {
        BoundaryFinder finder;
        finder.push(c.samples);
        auto params = set_params();
        if (c.no_scales) params.scales_ms.clear();
        SCOPED_TRACE(c.name);
        // The given durations exceed the analysed lengths, 59815 ms for the 60 s inputs for
        // instance, so the span must end at the duration itself.
        expect_single_span(finder.handovers(c.duration_ms, params), c.duration_ms);
    }
}

TEST(BoundaryFinder, DurationShorterThanTheAudioEndsAtTheAnalysedLength) {
    BoundaryFinder finder;
    finder.push(tone(440, 10));
    // One frame for the first 4096 samples and one more per full hop: 106154 / 2048 = 51, plus 1,
    // is 52 frames. The span therefore ends at 9659 ms, not at the requested 1000.
    const std::uint64_t frames = (10 * 11025 - 4096) / 2048 + 1;
    ASSERT_EQ(finder.chroma().size(), frames);
    expect_single_span(finder.handovers(1000, set_params()), frames * 2048000 / 11025);
}

TEST(BoundaryFinder, ChromaFollowsThePitchClassFromE) {
    // The bin is the floored note number minus 40, modulo 12: 452.9 Hz is note 69.5, so 29 and bin
    // 5; 269.3 Hz is note 60.5, so 20 and bin 8.
    struct Case {
        double hz;
        int bin;
    };
    // Tones half a semitone above a note, so that no spectral bin straddles a band edge.
    const Case cases[] = {{339.3, 0}, {452.9, 5}, {269.3, 8}, {110.0 * std::pow(2.0, 2.5 / 12), 7}};
    for (const auto& c : cases) {
        BoundaryFinder finder;
        // One second yields four frames, and each must name the same bin.
        finder.push(tone(c.hz, 1));
        ASSERT_FALSE(finder.chroma().empty());
        for (const auto& chroma : finder.chroma()) {
            const auto loudest = std::max_element(chroma.begin(), chroma.end()) - chroma.begin();
            EXPECT_EQ(loudest, c.bin) << c.hz;
            // Frames above the silence threshold are scaled to unit length, so the squares must
            // add up to 1.
            float squares = 0;
            for (float x : chroma) squares += x * x;
            EXPECT_NEAR(squares, 1.0f, 1e-5f) << c.hz;
        }
    }
}

TEST(BoundaryFinder, ChunkingDoesNotChangeTheResult) {
    TempDir dir;
    const auto samples = sox_samples(
        dir, "-r 11025 -c 2 -n", "synth 40 sine 200-900 pinknoise remix - gain -n -6");
    // Guards against a short or empty sox result, with which the comparisons below would prove
    // little.
    ASSERT_GT(samples.size(), 11025u * 39);

    BoundaryFinder whole;
    whole.push(samples);
    auto params = set_params();
    // 40 s gives only about 214 frames, too few for the 24 s scale, which needs 258. These shorter
    // scales need 32 and 64, so both take part in the comparison.
    params.scales_ms = {3000, 6000};
    params.min_gap_ms = 5000;
    params.settle_ms = 3000;

    // The sizes cover single samples, pieces smaller than a frame, one sample more than a frame,
    // and several frames in one push.
    for (std::size_t chunk : {std::size_t{1}, std::size_t{777}, std::size_t{4097}, std::size_t{20000}}) {
        BoundaryFinder pieces;
        pieces.push({});
        for (std::size_t at = 0; at < samples.size(); at += chunk) {
            pieces.push(std::span(samples).subspan(at, std::min(chunk, samples.size() - at)));
        }
        // Exact equality is intended: the same samples pass through the same arithmetic whatever
        // the chunks, so no tolerance is needed.
        EXPECT_EQ(pieces.chroma(), whole.chroma()) << chunk;
        EXPECT_EQ(pieces.handovers(40000, params), whole.handovers(40000, params)) << chunk;
    }
}

TEST(BoundaryFinder, FindsTheSplicesBetweenThreeChords) {
    TempDir dir;
    // Three sections of 100 s with chords that share no pitch class: C major, F# major, D minor.
    const char* chords[] = {"261.63 329.63 392.00", "369.99 466.16 554.37", "293.66 349.23 440.00"};
    std::string inputs;
    for (int i = 0; i < 3; ++i) {
        const auto part = dir / ("part" + std::to_string(i) + ".wav");
        std::string synth = "synth 100";
        std::string hz = chords[i];
        // Splits the chord at its spaces and adds one sine per frequency. After the last one, find
        // returns npos, which makes substr take the rest and then ends the loop.
        for (std::size_t at = 0; at != std::string::npos;) {
            const auto space = hz.find(' ', at);
            synth += " sine " + hz.substr(at, space == std::string::npos ? space : space - at);
            at = space == std::string::npos ? space : space + 1;
        }
        // Each sine fills one of three channels; remix - mixes them to mono and gain -n -6 sets
        // the peak to -6 dB, so the sections are equally loud.
        must("sox -n -r 11025 -c 3 " + quote(part.string()) + " " + synth + " remix - gain -n -6");
        inputs += " " + quote(part.string());
    }
    const auto samples = sox_samples(dir, inputs);
    // sox joins its input files in order, so an exact length confirms that the splices lie at 100
    // s and 200 s.
    ASSERT_EQ(samples.size(), 300u * 11025);

    BoundaryFinder finder;
    finder.push(samples);
    const auto spans = finder.handovers(300000, set_params());
    ASSERT_EQ(spans.size(), 3u);
    const std::uint64_t splices[] = {100000, 200000};
    for (std::size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        if (i > 0) {
            EXPECT_EQ(spans[i].start_ms, spans[i - 1].end_ms);
        }
        // The last span ends with the recording, not at a splice, and is checked after the loop.
        if (i < 2) {
            // The cut lands on the splice or a little after it, within the settling distance.
            EXPECT_GE(spans[i].end_ms + 2000, splices[i]);
            EXPECT_LE(spans[i].end_ms, splices[i] + 40000);
        }
        // Each clip hears one chord only.
        const std::uint64_t section_start = i * 100000, section_end = section_start + 100000;
        EXPECT_GE(spans[i].clip_start_ms, section_start);
        EXPECT_LE(spans[i].clip_start_ms + spans[i].clip_len_ms, section_end);
        // The spans are far longer than the trims and the clip together, so the clip must have its
        // full length.
        EXPECT_EQ(spans[i].clip_len_ms, 12000u);
    }
    EXPECT_EQ(spans.back().end_ms, 300000u);
}

Chroma unit(int bin) {
    Chroma c{};
    c[bin] = 1.0f;
    return c;
}

TEST(Novelty, ZeroWhenTheWindowDoesNotFit) {
    const std::vector<Chroma> frames(10, unit(3));
    // Half-width 6 needs 12 frames and only 10 exist; half-width 0 has no window at all. Both
    // still return one zero per frame.
    EXPECT_EQ(segment::novelty(frames, 0), std::vector<float>(10, 0.0f));
    EXPECT_EQ(segment::novelty(frames, 6), std::vector<float>(10, 0.0f));
    EXPECT_EQ(segment::novelty({}, 4), std::vector<float>{});
}

TEST(Novelty, PeaksWhereTheChromaChanges) {
    std::vector<Chroma> frames(20, unit(0));
    // resize fills only the new places, so frames 0 to 19 hold bin 0 and frames 20 to 39 hold bin
    // 7.
    frames.resize(40, unit(7));
    const auto curve = segment::novelty(frames, 4);
    ASSERT_EQ(curve.size(), 40u);
    // Raw cosine distances around the change at frame 20, worked out by hand.
    std::vector<double> raw(40, 0.0);
    // At frame 17 the left window is all bin 0, while the right one holds three frames of bin 0
    // and one of bin 7. Its mean is (3/4, 1/4), and the cosine is 3 / sqrt(10). Frame 23 mirrors
    // this.
    raw[17] = raw[23] = 1.0 - 3.0 / std::sqrt(10.0);
    raw[18] = raw[22] = 1.0 - 2.0 / std::sqrt(8.0);
    raw[19] = raw[21] = 1.0 - 1.0 / std::sqrt(10.0);
    raw[20] = 1.0;
    for (int j = 0; j < 40; ++j) {
        double sum = 0;
        int count = 0;
        // Repeats the smoothing in double precision, including the shorter average at the ends. At
        // frame 20 it gives about 3.056 / 7 = 0.437, well below the raw peak of 1.
        for (int i = std::max(j - 3, 0); i <= std::min(j + 3, 39); ++i, ++count) sum += raw[i];
        EXPECT_NEAR(curve[j], sum / count, 1e-6) << j;
    }
}

TEST(Novelty, SilenceAgainstMusicIsOneAndSilenceAloneIsZero) {
    std::vector<Chroma> frames(20, Chroma{});
    frames.resize(40, unit(2));
    const auto curve = segment::novelty(frames, 4);
    // Raw values: 0 up to frame 16, 1 from 17 to 20 (one side silent), 0 after.
    std::vector<double> raw(40, 0.0);
    // At frame 17 the right window first reaches music, at frame 20, while the left is silent.
    // From frame 21 the left window holds music too, and its mean points the same way however many
    // silent frames it includes, so the distance is 0.
    for (int f = 17; f <= 20; ++f) raw[f] = 1.0;
    for (int j = 0; j < 40; ++j) {
        double sum = 0;
        int count = 0;
        for (int i = std::max(j - 3, 0); i <= std::min(j + 3, 39); ++i, ++count) sum += raw[i];
        EXPECT_NEAR(curve[j], sum / count, 1e-6) << j;
    }
    EXPECT_EQ(segment::novelty(std::vector<Chroma>(40, Chroma{}), 4), std::vector<float>(40, 0.0f));
}

}  // namespace
}  // namespace vantorell_fingerprint
