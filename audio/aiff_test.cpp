/*
 * Checks the AIFF writer at three levels: exact header and sample bytes, the pure helpers for rate
 * and length limits, and whole files read back by outside audio tools. Most tests create a writer
 * in a temporary folder, feed it samples, finalize or drop it, and only then read the file, since
 * the final sizes reach the disk at that last step.
 */
#include "audio/aiff.h"

#include <gtest/gtest.h>

#include "audio/writer_testing.h"

namespace vantorell_audio::aiff {
namespace {

using namespace vantorell_audio::testing;
using vantorell_testing::read_file;
using vantorell_testing::TempDir;

// 2000 stereo samples are 1000 frames and 6000 data bytes, so the file has 6054 bytes, FORM states
// 6046 and SSND 6008. This is far below one second of audio, so the sizes can only come from
// finalize.
TEST(AiffWriter, WritesTheExactHeader) {
    TempDir dir;
    const auto path = dir / "take.aiff";
    auto writer = AiffWriter::create(path, 44100, 2);
    ASSERT_TRUE(writer) << writer.error().text();
    ASSERT_TRUE(writer->write_interleaved(std::vector<float>(2000, 0.25f)));
    ASSERT_TRUE(std::move(*writer).finalize());

    const std::string b = read_file(path);
    ASSERT_EQ(b.size(), 6054u);
    EXPECT_EQ(b.substr(0, 4), "FORM");
    EXPECT_EQ(be32(b, 4), 6046u);
    EXPECT_EQ(b.substr(8, 8), "AIFFCOMM");
    EXPECT_EQ(be32(b, 16), 18u);
    EXPECT_EQ(be16(b, 20), 2);
    EXPECT_EQ(be32(b, 22), 1000u);
    EXPECT_EQ(be16(b, 26), 24);
    EXPECT_EQ(hex(b, 28, 10), "40 0E AC 44 00 00 00 00 00 00");
    EXPECT_EQ(b.substr(38, 4), "SSND");
    EXPECT_EQ(be32(b, 42), 6008u);
    EXPECT_EQ(be32(b, 46), 0u);
    EXPECT_EQ(be32(b, 50), 0u);
}

TEST(AiffWriter, StatesTheRateAsAnExtendedFloat) {
    struct Case {
        std::uint32_t rate;
        const char* bytes;
    };
    // 44100 and 11025 share a mantissa and differ by 2 in the exponent, being a factor of 4 apart.
    // 44099 shows that the lowest bit survives, 1 and 0xFFFFFFFF are the ends of the nonzero
    // range, and 0 takes the early return.
    const Case cases[] = {
        {44100, "40 0E AC 44 00 00 00 00 00 00"},
        {48000, "40 0E BB 80 00 00 00 00 00 00"},
        {11025, "40 0C AC 44 00 00 00 00 00 00"},
        {96000, "40 0F BB 80 00 00 00 00 00 00"},
        {1, "3F FF 80 00 00 00 00 00 00 00"},
        {44099, "40 0E AC 43 00 00 00 00 00 00"},
        {0xFFFFFFFF, "40 1E FF FF FF FF 00 00 00 00"},
        {0, "00 00 00 00 00 00 00 00 00 00"},
    };
    for (const Case& c : cases) {
        const auto r = extended_rate(c.rate);
        EXPECT_EQ(hex(std::string(r.begin(), r.end()), 0, 10), c.bytes) << c.rate;
    }
}

// Without samples the sizes hold just the fixed parts: 46 for FORM and 8 for SSND.
TEST(AiffWriter, EmptyFileIsJustTheHeader) {
    TempDir dir;
    const auto path = dir / "empty.aif";
    auto writer = AiffWriter::create(path, 48000, 2);
    ASSERT_TRUE(writer);
    ASSERT_TRUE(std::move(*writer).finalize());
    const std::string b = read_file(path);
    ASSERT_EQ(b.size(), 54u);
    EXPECT_EQ(be32(b, 4), 46u);
    EXPECT_EQ(be32(b, 22), 0u);
    EXPECT_EQ(be32(b, 42), 8u);
}

TEST(AiffWriter, StoresSamplesBigEndian) {
    TempDir dir;
    const auto path = dir / "mono.aiff";
    auto writer = AiffWriter::create(path, 48000, 1);
    ASSERT_TRUE(writer);
    // Full scale is symmetric: 1.0 becomes 8388607 and -1.0 becomes -8388607, not -8388608. The
    // 0.5 becomes 4194304 (40 00 00), and the different bytes within a sample would expose a
    // swapped order.
    const float samples[] = {1.0f, -1.0f, 0.5f};
    ASSERT_TRUE(writer->write_interleaved(samples));
    ASSERT_TRUE(std::move(*writer).finalize());
    EXPECT_EQ(hex(read_file(path), 54, 9), "7F FF FF 80 00 01 40 00 00");
}

TEST(AiffWriter, IndependentToolsReadTheSamplesOfTheRule) {
    TempDir dir;
    const auto path = dir / "take.aiff";
    const auto signal = test_signal(5000, 2);
    auto writer = AiffWriter::create(path, 48000, 2);
    ASSERT_TRUE(writer);
    // Blocks of 2000 samples are 1000 whole stereo frames, so no call is refused; the last block
    // may be shorter. Several calls also show that blocks join without gaps or repeats.
    for (std::size_t at = 0; at < signal.size(); at += 2000) {
        ASSERT_TRUE(writer->write_interleaved(std::span(signal).subspan(at, std::min<std::size_t>(2000, signal.size() - at))));
    }
    ASSERT_TRUE(std::move(*writer).finalize());

    EXPECT_EQ(sox_info(path, "-c"), "2");
    EXPECT_EQ(sox_info(path, "-r"), "48000");
    EXPECT_EQ(sox_info(path, "-s"), "5000");
    EXPECT_EQ(sox_info(path, "-b"), "24");
    EXPECT_EQ(probe(path, "codec_name"), "pcm_s24be");
    const auto decoded = decode_s24(path);
    // Must stop the test on a mismatch, because the loop indexes `decoded` by the length of
    // `signal`.
    ASSERT_EQ(decoded.size(), signal.size());
    for (std::size_t i = 0; i < signal.size(); ++i) {
        ASSERT_EQ(decoded[i], reference_pcm24(signal[i])) << "sample " << i;
    }
}

TEST(AiffWriter, RefusesAPartialFrameAndKeepsTheCount) {
    TempDir dir;
    const auto path = dir / "stereo.aiff";
    auto writer = AiffWriter::create(path, 48000, 2);
    ASSERT_TRUE(writer);
    ASSERT_TRUE(writer->write_interleaved(std::vector<float>(4, 0.0f)));
    // Five samples are two stereo frames and one sample over. The whole call is refused before
    // anything is converted or written, so the count stays at the 2 frames of the first call.
    const auto written = writer->write_interleaved(std::vector<float>(5, 0.0f));
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().text(),
              "could not write " + path.string() + ": sample count is not divisible by the channel count");
    EXPECT_EQ(writer->frames_written(), 2u);
}

// A take that ends on a disk error drops its writer without finalizing; what was written must
// still be playable.
TEST(AiffWriter, DroppedWriterLeavesAReadableFile) {
    TempDir dir;
    const auto path = dir / "abandoned.aiff";
    const auto signal = test_signal(3000, 2);
    {
        // The writer lives in an inner scope so that its destructor has run before the file is
        // read. 3000 frames are less than a second at 44100 Hz, so no update happened during the
        // take and the counts below come from the destructor.
        auto writer = AiffWriter::create(path, 44100, 2);
        ASSERT_TRUE(writer);
        ASSERT_TRUE(writer->write_interleaved(signal));
    }
    const std::string b = read_file(path);
    EXPECT_EQ(be32(b, 22), 3000u);
    EXPECT_EQ(be32(b, 4), 3000u * 6 + 46);
    EXPECT_EQ(probe(path, "duration_ts"), "3000");
    const auto decoded = decode_s24(path);
    ASSERT_EQ(decoded.size(), signal.size());
    // The last sample is the one that would be missing if buffered data had not reached the file.
    EXPECT_EQ(decoded.back(), reference_pcm24(signal.back()));
}

TEST(AiffWriter, LargestFrameCountKeepsTheFormSizeIn32Bits) {
    struct Case {
        std::uint16_t channels;
        std::uint64_t frames;
    };
    // (2^32 - 1 - 46) / (channels * 3), rounded down
    const Case cases[] = {{1, 1431655749}, {2, 715827874}, {8, 178956968}};
    // Each limit is checked from both sides. For one channel, 1431655749 frames give a FORM size
    // of 4294967293, which fits, and one frame more gives 4294967296, one past the 32-bit maximum.
    for (const Case& c : cases) {
        EXPECT_EQ(largest_frames(c.channels), c.frames) << c.channels;
        EXPECT_LE(c.frames * c.channels * 3 + 46, 0xFFFFFFFFu);
        EXPECT_GT((c.frames + 1) * c.channels * 3 + 46, 0xFFFFFFFFu);
    }
}

} // namespace
} // namespace vantorell_audio::aiff
