// The render side of the player: the zero-order hold, channel layouts, sample conversion, the
// fade after an underrun and the flush marks.
#include <atomic>
#include <cmath>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "ui/player/play.h"

namespace vantorell_ui::play {
namespace {

// Producer side, as the playback thread writes: samples first, then `write`.
void push(Shared& shared, const std::vector<float>& stereo) {
    const std::uint64_t w = shared.write.load();
    for (std::size_t i = 0; i < stereo.size(); ++i) shared.buffer[(w + i) & Shared::mask].store(stereo[i]);
    shared.write.store(w + stereo.size());
}

// Stereo frames whose left side is their index / 10000 and right side its negative.
std::vector<float> ramp(std::size_t frames, std::size_t first = 0) {
    std::vector<float> out(frames * 2);
    for (std::size_t i = 0; i < frames; ++i) {
        out[2 * i] = static_cast<float>(first + i) / 10000.0f;
        out[2 * i + 1] = -out[2 * i];
    }
    return out;
}

long frame_index(float left) { return std::lround(left * 10000.0f); }

TEST(PlayFill, ZeroOrderHoldAtEveryRatio) {
    struct Case {
        std::uint32_t file_rate;
        double device_rate;
        std::size_t out_frames;
        long frames_taken; // by the end
    };
    const Case cases[] = {
        {48000, 48000, 480, 480},
        {44100, 48000, 480, 441},
        {96000, 48000, 480, 960},
        {22050, 48000, 320, 147},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(fmt::format("{} on {}", c.file_rate, c.device_rate));
        auto shared = std::make_shared<Shared>();
        shared->rate = c.file_rate;
        push(*shared, ramp(2000));
        std::vector<float> out(c.out_frames * 2);
        fill(*shared, out, 2, c.device_rate);
        const double step = c.file_rate / c.device_rate;
        for (std::size_t k = 0; k < c.out_frames; ++k) {
            // Output frame k holds the last file frame reached after k + 1 steps.
            const long expected = static_cast<long>(std::floor((k + 1) * step + 1e-9)) - 1;
            ASSERT_NEAR(frame_index(out[2 * k]), std::max(expected, 0L), 1) << "output frame " << k;
            ASSERT_EQ(out[2 * k + 1], -out[2 * k]);
        }
        EXPECT_NEAR(static_cast<double>(shared->read.load()) / 2, c.frames_taken, 1);
    }
}

// A 44.1 kHz file advances 0.91875 file frames per 48 kHz output frame, and the phase carries
// over between buffers, so buffers of any size give the same stream as one large buffer.
TEST(PlayFill, PhaseAndHeldFrameCarryOverBetweenBuffers) {
    auto whole = std::make_shared<Shared>();
    auto pieces = std::make_shared<Shared>();
    for (auto* s : {whole.get(), pieces.get()}) {
        s->rate = 44100;
        push(*s, ramp(5000));
    }
    std::vector<float> one(2 * 1000);
    fill(*whole, one, 2, 48000);
    std::vector<float> joined;
    for (std::size_t size : {1, 7, 64, 128, 300, 500}) {
        std::vector<float> part(2 * size);
        fill(*pieces, part, 2, 48000);
        joined.insert(joined.end(), part.begin(), part.end());
    }
    ASSERT_EQ(joined.size(), one.size());
    EXPECT_EQ(joined, one);
}

TEST(PlayFill, ChannelLayouts) {
    struct Case {
        std::uint16_t channels;
        std::vector<float> frame; // what one output frame of the stereo frame (0.5, -0.25) becomes
    };
    const Case cases[] = {
        {1, {0.125f}},
        {2, {0.5f, -0.25f}},
        {6, {0.5f, -0.25f, 0, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(fmt::format("{} channels", c.channels));
        auto shared = std::make_shared<Shared>();
        std::vector<float> frames;
        for (int i = 0; i < 64; ++i) frames.insert(frames.end(), {0.5f, -0.25f});
        push(*shared, frames);
        // A trailing partial frame stays untouched.
        std::vector<float> out(c.channels * 64 + (c.channels > 1 ? 1 : 0), 9.0f);
        fill(*shared, out, c.channels, 48000);
        for (int f = 0; f < 64; ++f) {
            for (std::size_t ch = 0; ch < c.channels; ++ch) ASSERT_EQ(out[f * c.channels + ch], c.frame[ch]);
        }
        if (c.channels > 1) {
            EXPECT_EQ(out.back(), 9.0f);
        }
    }
}

TEST(PlayFill, SixteenBitClampsAndTruncates) {
    struct Case {
        float in;
        std::int16_t out;
    };
    const Case cases[] = {
        {0.0f, 0},          {0.5f, 16383},       {-0.5f, -16383},     {1.0f, 32767},
        {1.5f, 32767},      {-1.0f, -32767},     {-7.0f, -32767},     {0.99999f, 32766},
        {NAN, 0},           {INFINITY, 0},       {-INFINITY, 0},      {1.0f / 32767.0f, 1},
    };
    auto shared = std::make_shared<Shared>();
    std::vector<float> frames;
    for (const Case& c : cases) frames.insert(frames.end(), {c.in, c.in});
    push(*shared, frames);
    std::vector<std::int16_t> out(std::size(cases) * 2);
    fill(*shared, out, 2, 48000);
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(out[2 * i], cases[i].out) << cases[i].in;
        EXPECT_EQ(out[2 * i + 1], cases[i].out) << cases[i].in;
    }
}

// Float output is clamped and cleaned the same way.
TEST(PlayFill, FloatOutputIsClampedAndFinite) {
    auto shared = std::make_shared<Shared>();
    push(*shared, {3.0f, -3.0f, NAN, INFINITY, 0.25f, -0.25f});
    std::vector<float> out(6);
    fill(*shared, out, 2, 48000);
    EXPECT_EQ(out, (std::vector<float>{1.0f, -1.0f, 0.0f, 0.0f, 0.25f, -0.25f}));
}

// Larger buffers than the 16-bit scratch are filled in pieces with the same result as float.
TEST(PlayFill, SixteenBitInPiecesMatchesFloat) {
    auto a = std::make_shared<Shared>();
    auto b = std::make_shared<Shared>();
    for (auto* s : {a.get(), b.get()}) {
        s->rate = 44100;
        push(*s, ramp(3000));
    }
    std::vector<float> f(6 * 700);
    std::vector<std::int16_t> i16(6 * 700);
    fill(*a, f, 6, 48000);
    fill(*b, i16, 6, 48000);
    for (std::size_t k = 0; k < f.size(); ++k) ASSERT_EQ(i16[k], static_cast<std::int16_t>(f[k] * 32767.0f)) << k;
}

// When the ring runs dry the last frame is held for one buffer, then faded to silence within
// 5 ms; a paused or finished player leaves no offset on the speakers.
TEST(PlayFill, UnderrunHoldsOneBufferThenFadesToSilence) {
    auto shared = std::make_shared<Shared>();
    shared->playing = true;
    std::vector<float> frames;
    for (int i = 0; i < 100; ++i) frames.insert(frames.end(), {0.8f, -0.6f});
    push(*shared, frames);
    const std::size_t buffer = 256;
    std::vector<float> out;
    for (int call = 0; call < 4; ++call) {
        std::vector<float> part(2 * buffer);
        fill(*shared, part, 2, 48000);
        out.insert(out.end(), part.begin(), part.end());
    }
    EXPECT_EQ(shared->underruns.load(), 1u);
    EXPECT_EQ(shared->phase.load(), 0.0);
    // 100 frames played, then held to the end of the first buffer and across one more buffer.
    const std::size_t hold_end = 100 + buffer;
    for (std::size_t f = 0; f < hold_end; ++f) {
        ASSERT_EQ(out[2 * f], 0.8f) << f;
        ASSERT_EQ(out[2 * f + 1], -0.6f) << f;
    }
    // Faded: never louder than the held frame, falling, and silent within 5 ms (240 frames).
    for (std::size_t f = hold_end; f + 1 < out.size() / 2; ++f) {
        ASSERT_LE(std::fabs(out[2 * f + 2]), std::fabs(out[2 * f])) << f;
    }
    for (std::size_t f = hold_end + 240; f < out.size() / 2; ++f) {
        ASSERT_EQ(out[2 * f], 0.0f) << f;
        ASSERT_EQ(out[2 * f + 1], 0.0f) << f;
    }
    // New samples play at once.
    push(*shared, {0.1f, 0.2f});
    std::vector<float> part(2);
    fill(*shared, part, 2, 48000);
    EXPECT_EQ(part, (std::vector<float>{0.1f, 0.2f}));
}

TEST(PlayFill, UnderrunsCountOnlyWhilePlaying) {
    auto shared = std::make_shared<Shared>();
    std::vector<float> out(2 * 64);
    push(*shared, ramp(10));
    fill(*shared, out, 2, 48000); // paused: running dry is expected
    EXPECT_EQ(shared->underruns.load(), 0u);
    shared->playing = true;
    push(*shared, ramp(10));
    fill(*shared, out, 2, 48000);
    fill(*shared, out, 2, 48000); // the same dry spell
    push(*shared, ramp(10));
    fill(*shared, out, 2, 48000);
    EXPECT_EQ(shared->underruns.load(), 2u);
}

// A flush discards what is buffered, resets the phase and the held frame; the callback applies
// it before taking anything, and the producer counts free space from the mark.
TEST(PlayFill, FlushDiscardsWhatIsBuffered) {
    auto shared = std::make_shared<Shared>();
    shared->rate = 44100;
    push(*shared, ramp(1000));
    std::vector<float> out(2 * 100);
    fill(*shared, out, 2, 48000);
    EXPECT_GT(shared->phase.load(), 0.0);
    shared->flush();
    EXPECT_EQ(shared->buffered_samples(), 0u);
    EXPECT_EQ(shared->free_samples(), RING_SAMPLES - 2);
    push(*shared, ramp(10, 5000));
    EXPECT_EQ(shared->buffered_samples(), 20u);
    std::vector<float> after(2 * 4);
    fill(*shared, after, 2, 48000);
    // The first output frame takes no new frame (0.91875 < 1): the cleared held frame, silence.
    EXPECT_EQ(after[0], 0.0f);
    EXPECT_EQ(frame_index(after[2]), 5000);
    EXPECT_EQ(frame_index(after[4]), 5001);
}

// The playback thread flushing in a loop while a render thread drains: the callback never plays
// a sample from before the latest flush it has seen, and `read` never falls behind a mark.
TEST(PlayFillThreads, FlushMarksAgainstARunningCallback) {
    auto shared = std::make_shared<Shared>();
    std::atomic<bool> stop{false};
    std::atomic<bool> bad{false};
    std::thread render([&] {
        std::vector<float> out(2 * 64);
        long last = 0;
        while (!stop.load()) {
            fill(*shared, out, 2, 48000);
            if (shared->read.load() < shared->render.applied_mark) bad = true;
            // Left samples carry their generation, which must never go down; the right side marks
            // frames played as they are (not faded after running dry).
            for (std::size_t f = 0; f < 64; ++f) {
                if (out[2 * f + 1] != 0.5f) continue;
                const long gen = std::lround(out[2 * f] * 1000.0f);
                if (gen < last) bad = true;
                last = gen;
            }
        }
    });
    for (int gen = 1; gen <= 900; ++gen) {
        shared->flush();
        std::vector<float> block;
        for (int f = 0; f < 256; ++f) block.insert(block.end(), {static_cast<float>(gen) / 1000.0f, 0.5f});
        const std::uint64_t room = shared->free_samples();
        block.resize(std::min<std::size_t>(block.size(), room));
        push(*shared, block);
        EXPECT_LE(shared->buffered_samples(), RING_SAMPLES - 1);
        std::this_thread::yield();
    }
    stop = true;
    render.join();
    EXPECT_FALSE(bad.load());
}

TEST(PlayFill, ToStereoDoublesEverySample) {
    EXPECT_EQ(to_stereo(std::vector<float>{0.5f, -1.0f, 0.25f}),
              (std::vector<float>{0.5f, 0.5f, -1.0f, -1.0f, 0.25f, 0.25f}));
    EXPECT_TRUE(to_stereo({}).empty());
}

} // namespace
} // namespace vantorell_ui::play
