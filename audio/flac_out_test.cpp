/*
 * Writes FLAC files through FlacWriter from a test signal and checks them from outside, with the
 * flac and metaflac tools, a decoder and the raw header bytes. Most tests go through write_flac,
 * which creates, feeds and finalizes a writer; the tests of refusals and of a dropped writer drive
 * it directly. Expected totals are whole multiples of 4096 per channel, since the last block is
 * padded. Each test works in its own temporary directory, and both command line tools must be
 * installed.
 */
#include "audio/flac_out.h"

#include <gtest/gtest.h>

#include "audio/writer_testing.h"

namespace vantorell_audio::flac_out {
namespace {

using namespace vantorell_audio::testing;
using vantorell_testing::read_file;
using vantorell_testing::run;
using vantorell_testing::TempDir;

// Trailing newlines are cut so that callers can compare the value with a bare string.
std::string metaflac(const std::filesystem::path& path, const std::string& option) {
    const auto result = run({"metaflac", option, path.string()});
    EXPECT_EQ(result.exit_code, 0) << result.err;
    std::string out = result.out;
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

void expect_valid_flac(const std::filesystem::path& path) {
    const auto result = run({"flac", "-t", "-s", path.string()});
    EXPECT_EQ(result.exit_code, 0) << "flac -t: " << result.err;
}

// Failures are recorded with EXPECT, as gtest's ASSERT macros only work in functions returning
// void. Callers therefore get the path back even when writing failed.
std::filesystem::path write_flac(const TempDir& dir, const std::string& name, std::uint32_t rate,
                                 std::uint16_t channels, const std::vector<float>& signal) {
    const auto path = dir / name;
    auto writer = FlacWriter::create(path, rate, channels);
    // The streamed message is evaluated only on failure, so error() is not called on a result that
    // holds a writer.
    EXPECT_TRUE(writer) << writer.error().text();
    if (!writer) return path;
    // Uneven chunks: blocks complete in the middle of calls.
    for (std::size_t at = 0; at < signal.size();) {
        // A multiple of the channel count, or write_interleaved would refuse the chunk. With 10000
        // samples per channel the calls carry 3001, 3001, 3001 and 997; the second completes a
        // block and leaves 1906 pending.
        const std::size_t n = std::min<std::size_t>(signal.size() - at, std::size_t{channels} * 3001);
        EXPECT_TRUE(writer->write_interleaved(std::span(signal).subspan(at, n)));
        at += n;
    }
    // finalize() is callable only on an rvalue and gives up the encoder, so the writer must not be
    // used afterwards.
    const auto finished = std::move(*writer).finalize();
    EXPECT_TRUE(finished) << finished.error().text();
    return path;
}

TEST(FlacWriter, PadsTheLastBlockAndStatesTheTotal) {
    TempDir dir;
    const auto signal = test_signal(10000, 2);
    const auto path = write_flac(dir, "take.flac", 48000, 2, signal);

    expect_valid_flac(path);
    // 10000 samples per channel need three blocks, 3 * 4096 = 12288, the last holding 2288 samples
    // of silence.
    EXPECT_EQ(metaflac(path, "--show-total-samples"), "12288");
    EXPECT_EQ(metaflac(path, "--show-min-blocksize"), "4096");
    EXPECT_EQ(metaflac(path, "--show-max-blocksize"), "4096");
    EXPECT_EQ(metaflac(path, "--show-bps"), "24");
    EXPECT_EQ(metaflac(path, "--show-channels"), "2");
    EXPECT_EQ(metaflac(path, "--show-sample-rate"), "48000");
    EXPECT_EQ(metaflac(path, "--show-md5sum"), std::string(32, '0'));
    const std::string b = read_file(path);
    EXPECT_EQ(hex(b, 0, 15), "66 4C 61 43 80 00 00 22 10 00 10 00 00 00 00");
    // Only our STREAMINFO: the first frame's sync code follows it at once.
    EXPECT_EQ(hex(b, 42, 2), "FF F8");

    const auto decoded = decode_s24(path);
    ASSERT_EQ(decoded.size(), 12288u * 2);
    // Compared without tolerance: the coding is lossless, so only the conversion to 24 bits may
    // change a sample.
    for (std::size_t i = 0; i < signal.size(); ++i) {
        ASSERT_EQ(decoded[i], reference_pcm24(signal[i])) << "sample " << i;
    }
    for (std::size_t i = signal.size(); i < decoded.size(); ++i) ASSERT_EQ(decoded[i], 0) << "padding " << i;
}

TEST(FlacWriter, StatesTheLargestFrame) {
    TempDir dir;
    const auto path = write_flac(dir, "take.flac", 44100, 2, test_signal(9000, 2));
    const std::string b = read_file(path);
    // The field is the three bytes at 15 to 17; reading four from 14 and masking drops the leading
    // byte, which belongs to the minimum frame size.
    const std::uint32_t max_frame = static_cast<std::uint32_t>(be32(b, 14) & 0xFFFFFF);
    EXPECT_GT(max_frame, 0u);
    EXPECT_EQ(be32(b, 11) & 0xFFFFFF, 0u); // minimum frame size unknown
    // 9000 samples per channel make three frames, so the largest must be smaller than everything
    // after the 42 byte header.
    EXPECT_LT(max_frame, b.size() - 42);
}

TEST(FlacWriter, CarriesRatesOutsideTheStreamableSubset) {
    struct Case {
        std::uint32_t rate;
        std::uint16_t channels;
    };
    // 705600 Hz exceeds 655350 Hz, the highest rate a frame header can state, so only STREAMINFO
    // can carry it. Eight channels is the format's upper limit.
    for (const Case c : {Case{44099, 2}, Case{96000, 1}, Case{8000, 8}, Case{705600, 2}}) {
        TempDir dir;
        const auto path = write_flac(dir, "odd.flac", c.rate, c.channels, test_signal(5000, c.channels));
        expect_valid_flac(path);
        EXPECT_EQ(metaflac(path, "--show-sample-rate"), std::to_string(c.rate));
        EXPECT_EQ(metaflac(path, "--show-channels"), std::to_string(c.channels));
        // The total counts samples per channel: 5000 pads to two blocks whatever the channel
        // count.
        EXPECT_EQ(metaflac(path, "--show-total-samples"), "8192");
    }
}

// encode_block returns early on an empty block, so finalizing without samples adds no block of
// silence.
TEST(FlacWriter, EmptyFileIsJustTheHeader) {
    TempDir dir;
    const auto path = write_flac(dir, "empty.flac", 48000, 2, {});
    const std::string b = read_file(path);
    ASSERT_EQ(b.size(), header_size);
    EXPECT_EQ(metaflac(path, "--show-total-samples"), "0");
    expect_valid_flac(path);
}

TEST(FlacWriter, RefusesWhatFlacCannotCarry) {
    TempDir dir;
    const auto nine = FlacWriter::create(dir / "nine.flac", 48000, 9);
    ASSERT_FALSE(nine);
    ASSERT_NE(nine.error().get<AudioError::Write>(), nullptr);
    EXPECT_EQ(nine.error().text(), "could not write " + (dir / "nine.flac").string() + ": FLAC carries 1 to 8 channels, not 9");

    // STREAMINFO holds the rate in 20 bits, at most 1048575.
    const auto fast = FlacWriter::create(dir / "fast.flac", 2000000, 2);
    ASSERT_FALSE(fast);
    EXPECT_EQ(fast.error().text(),
              "could not write " + (dir / "fast.flac").string() + ": FLAC cannot state a sample rate of 2000000 Hz");
}

TEST(FlacWriter, RefusesAPartialFrame) {
    TempDir dir;
    auto writer = FlacWriter::create(dir / "stereo.flac", 48000, 2);
    ASSERT_TRUE(writer);
    // Three samples over two channels leave a remainder of one. The call is refused before
    // anything joins the pending samples, so the writer can still be finalized below with a total
    // of zero.
    const auto written = writer->write_interleaved(std::vector<float>(3, 0.0f));
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().text(), "could not write " + (dir / "stereo.flac").string() +
                                          ": sample count is not divisible by the channel count");
    ASSERT_TRUE(std::move(*writer).finalize());
    EXPECT_EQ(metaflac(dir / "stereo.flac", "--show-total-samples"), "0");
}

TEST(FlacWriter, DroppedWriterKeepsItsWholeBlocks) {
    TempDir dir;
    const auto path = dir / "abandoned.flac";
    const auto signal = test_signal(10000, 2);
    {
        // The inner scope destroys the writer without finalize(). Its destructor must still finish
        // the encoder, because libFLAC holds back the second block until a further sample arrives.
        auto writer = FlacWriter::create(path, 48000, 2);
        ASSERT_TRUE(writer);
        ASSERT_TRUE(writer->write_interleaved(signal));
    }
    // The provisional header states no total; the two complete blocks decode.
    EXPECT_EQ(metaflac(path, "--show-total-samples"), "0");
    const auto decoded = decode_s24(path);
    ASSERT_EQ(decoded.size(), 8192u * 2);
    // The first channel of the last kept sample, showing that the held back block reached the file
    // intact.
    EXPECT_EQ(decoded[8191 * 2], reference_pcm24(signal[8191 * 2]));
}

TEST(FlacWriter, HeaderPacksTheStreamInformation) {
    // The total needs all 36 bits, so a cut to 32 would show. In the packed bytes, 5 (101) and 23
    // (10111) join as 1011 0111, the B7 between the rate and the total.
    const auto h = header_bytes({.sample_rate = 44100, .channels = 6, .max_frame_size = 0x123456, .total_samples = 0x987654321});
    const std::string b(h.begin(), h.end());
    EXPECT_EQ(hex(b, 0, 18), "66 4C 61 43 80 00 00 22 10 00 10 00 00 00 00 12 34 56");
    // rate 20 bits (0x0AC44), channels-1 3 bits (5), bps-1 5 bits (23), total 36 bits
    EXPECT_EQ(hex(b, 18, 8), "0A C4 4B 79 87 65 43 21");
    EXPECT_EQ(hex(b, 26, 16), "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00");
}

} // namespace
} // namespace vantorell_audio::flac_out
