/*
 * Checks the WAV writer against fixed header bytes, against what outside tools decode, and against
 * the exact text of its refusals. Tests that produce a file work in a temporary directory and read
 * it back only after finalize or the destructor has flushed and closed it, because buffered
 * samples and final sizes are not on disk before that. header_bytes and largest_data_bytes are
 * also checked directly, without a file.
 */
#include "audio/wav.h"

#include <gtest/gtest.h>

#include "audio/pcm24.h"
#include "audio/writer_testing.h"

namespace vantorell_audio::wav {
namespace {

using namespace vantorell_audio::testing;
using vantorell_testing::read_file;
using vantorell_testing::TempDir;

TEST(WavWriter, WritesTheExactHeaderAndSamples) {
    TempDir dir;
    const auto path = dir / "mono.wav";
    auto writer = WavWriter::create(path, 44100, 1);
    ASSERT_TRUE(writer) << writer.error().text();
    const float samples[] = {1.0f, -1.0f, 0.5f};
    ASSERT_TRUE(writer->write_interleaved(samples));
    ASSERT_TRUE(std::move(*writer).finalize());

    const std::string b = read_file(path);
    // 68 header bytes and three mono samples of 3 bytes each make 77; the RIFF size below is 8
    // less, 69.
    ASSERT_EQ(b.size(), 77u);
    EXPECT_EQ(b.substr(0, 4), "RIFF");
    EXPECT_EQ(le32(b, 4), 69u);
    EXPECT_EQ(b.substr(8, 8), "WAVEfmt ");
    EXPECT_EQ(le32(b, 16), 40u);
    EXPECT_EQ(le16(b, 20), 0xFFFE);
    EXPECT_EQ(le16(b, 22), 1);
    EXPECT_EQ(le32(b, 24), 44100u);
    EXPECT_EQ(le32(b, 28), 44100u * 3);
    EXPECT_EQ(le16(b, 32), 3);
    EXPECT_EQ(le16(b, 34), 24);
    EXPECT_EQ(le16(b, 36), 22);
    EXPECT_EQ(le16(b, 38), 24);
    EXPECT_EQ(le32(b, 40), 1u);
    EXPECT_EQ(hex(b, 44, 16), "01 00 00 00 00 00 10 00 80 00 00 AA 00 38 9B 71");
    EXPECT_EQ(b.substr(60, 4), "data");
    EXPECT_EQ(le32(b, 64), 9u);
    // Low byte first, these are 0x7FFFFF, 0x800001 and 0x400000: full scale is symmetric, so -1.0
    // becomes -8388607 and not -8388608.
    EXPECT_EQ(hex(b, 68, 9), "FF FF 7F 01 00 80 00 00 40");
}

TEST(WavWriter, StatesRateChannelsAndMask) {
    struct Case {
        std::uint32_t rate;
        std::uint16_t channels;
        std::uint32_t byte_rate;
        std::uint16_t block_align;
        std::uint32_t mask;
    };
    // The first two rows share a byte rate but not a block size, so a mix-up of channels and rate
    // would show.
    const Case cases[] = {
        {48000, 2, 288000, 6, 0x3},
        {96000, 1, 288000, 3, 0x1},
        {44100, 8, 1058400, 24, 0xFF},
        {48000, 20, 2880000, 60, 0x3FFFF}, // the mask names at most 18 speakers
    };
    for (const Case& c : cases) {
        // The header is built in memory with a data size of 0, since none of the checked fields
        // depends on it.
        const auto h = header_bytes(c.rate, c.channels, 0);
        const std::string b(h.begin(), h.end());
        EXPECT_EQ(le16(b, 22), c.channels);
        EXPECT_EQ(le32(b, 24), c.rate);
        EXPECT_EQ(le32(b, 28), c.byte_rate) << c.channels;
        EXPECT_EQ(le16(b, 32), c.block_align) << c.channels;
        EXPECT_EQ(le32(b, 40), c.mask) << c.channels;
    }
}

TEST(WavWriter, IndependentToolsReadTheSamplesOfTheRule) {
    TempDir dir;
    const auto path = dir / "take.wav";
    const auto signal = test_signal(4000, 2);
    auto writer = WavWriter::create(path, 48000, 2);
    ASSERT_TRUE(writer);
    // In uneven chunks, so that writes straddle the file buffer.
    for (std::size_t at = 0; at < signal.size();) {
        // Chunks are 1367 frames, so 4000 frames go out as 1367, 1367 and 1266. The factor 2 keeps
        // each chunk a whole number of stereo frames, which write_interleaved demands.
        const std::size_t n = std::min<std::size_t>(signal.size() - at, 2 * 1367);
        ASSERT_TRUE(writer->write_interleaved(std::span(signal).subspan(at, n)));
        at += n;
    }
    ASSERT_TRUE(std::move(*writer).finalize());

    EXPECT_EQ(sox_info(path, "-c"), "2");
    EXPECT_EQ(sox_info(path, "-r"), "48000");
    // This counts frames, so it is 4000 although the signal holds 8000 samples.
    EXPECT_EQ(sox_info(path, "-s"), "4000");
    EXPECT_EQ(probe(path, "bits_per_sample"), "24");
    EXPECT_EQ(probe(path, "codec_name"), "pcm_s24le");
    const auto decoded = decode_s24(path);
    // Must stop the test on a mismatch, because the loop below indexes decoded by the signal's
    // length.
    ASSERT_EQ(decoded.size(), signal.size());
    for (std::size_t i = 0; i < signal.size(); ++i) {
        ASSERT_EQ(decoded[i], reference_pcm24(signal[i])) << "sample " << i;
    }
}

TEST(WavWriter, RefusesAPartialFrame) {
    TempDir dir;
    const auto path = dir / "stereo.wav";
    auto writer = WavWriter::create(path, 48000, 2);
    ASSERT_TRUE(writer);
    // Three samples are one and a half stereo frames.
    const float samples[] = {0.1f, 0.2f, 0.3f};
    const auto written = writer->write_interleaved(samples);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().text(),
              "could not write " + path.string() + ": sample count is not divisible by the channel count");
    // The refusal happens before anything is written or counted, so the writer can still be
    // finalized and the file holds the header alone.
    ASSERT_TRUE(std::move(*writer).finalize());
    EXPECT_EQ(read_file(path).size(), header_size);
}

TEST(WavWriter, RefusesAZeroRateBeforeTouchingTheDisk) {
    TempDir dir;
    // The parent directory doesn't exist, and opening the file would create it. Its absence at the
    // end shows that the arguments are checked first.
    const auto path = dir / "new" / "take.wav";
    for (const auto& [rate, channels] : {std::pair<std::uint32_t, std::uint16_t>{0, 2}, {48000, 0}}) {
        const auto writer = WavWriter::create(path, rate, channels);
        ASSERT_FALSE(writer);
        EXPECT_EQ(writer.error().text(),
                  "could not write " + path.string() + ": sample rate and channel count must be non-zero");
    }
    EXPECT_FALSE(std::filesystem::exists(dir / "new"));
}

TEST(WavWriter, DroppedWriterLeavesAReadableFile) {
    TempDir dir;
    const auto path = dir / "abandoned.wav";
    {
        // The inner scope ends the writer without finalize. 6000 bytes are far below the 264600 of
        // one second, so no restatement happens while writing and the sizes checked below come
        // from the destructor.
        auto writer = WavWriter::create(path, 44100, 2);
        ASSERT_TRUE(writer);
        ASSERT_TRUE(writer->write_interleaved(test_signal(1000, 2)));
    }
    const std::string b = read_file(path);
    EXPECT_EQ(le32(b, 64), 6000u);
    EXPECT_EQ(le32(b, 4), 6060u);
    EXPECT_EQ(sox_info(path, "-s"), "1000");
}

// Mono reaches the limit exactly: 4,294,967,235 is divisible by 3, and with 60 added it is the
// largest 32-bit value.
TEST(WavWriter, LargestDataStaysWithinTheSizeFields) {
    // RIFF size = data + 60 must fit in 32 bits, in whole frames.
    EXPECT_EQ(largest_data_bytes(1), 4294967235u / 3 * 3);
    EXPECT_EQ(largest_data_bytes(2), 4294967235u / 6 * 6);
    EXPECT_EQ(largest_data_bytes(2) % 6, 0u);
    EXPECT_LE(largest_data_bytes(2) + 60, 0xFFFFFFFFu);
    // Stereo stops at 4,294,967,232, which gives a RIFF size of 4,294,967,292; one more frame
    // would exceed 32 bits by 3.
    EXPECT_GT(largest_data_bytes(2) + 6 + 60, 0xFFFFFFFFu);
}

} // namespace
} // namespace vantorell_audio::wav
