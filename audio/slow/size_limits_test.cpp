// Takes beyond what 32-bit WAV and AIFF sizes can state: each test writes over 4 GB, so these
// run apart from the quick tests (label "slow").
#include <fstream>

#include <gtest/gtest.h>

#include "audio/aiff.h"
#include "audio/wav.h"
#include "audio/writer_testing.h"

namespace vantorell_audio {
namespace {

using namespace vantorell_audio::testing;
using vantorell_testing::TempDir;

constexpr std::uint16_t channels = 2;

// Reads just the start of the file, since the whole of it is over 4 GB. If the file is shorter
// than `bytes`, the rest of the string stays zero.
std::string head(const std::filesystem::path& path, std::size_t bytes) {
    std::ifstream in(path, std::ios::binary);
    std::string out(bytes, '\0');
    in.read(out.data(), static_cast<std::streamsize>(bytes));
    return out;
}

bool room_for_a_big_file(const TempDir& dir) {
    std::error_code ec;
    // On failure space() reports the largest possible number as available, which would pass the
    // comparison, so ec has to be checked too. The order matters: && reads ec after the call has
    // set it.
    return std::filesystem::space(dir.path(), ec).available > 6'000'000'000ull && !ec;
}

// Writes `frames` stereo frames of a quiet constant through `writer`.
template <class Writer>
void write_frames(Writer& writer, std::uint64_t frames) {
    // One chunk serves for the whole take, so memory use doesn't grow with its length. It holds
    // 1,048,576 stereo frames; 715,827,873 frames take 682 full chunks and a last one of 699,041.
    const std::vector<float> chunk(std::size_t{1} << 21, 0.25f);
    const std::uint64_t per_chunk = chunk.size() / channels;
    for (std::uint64_t done = 0; done < frames;) {
        const std::uint64_t n = std::min(per_chunk, frames - done);
        ASSERT_TRUE(writer.write_interleaved(std::span(chunk).first(n * channels)));
        done += n;
    }
}

TEST(WavWriterSlow, RefusesATakeBeyond4GBAndStatesWhatFits) {
    TempDir dir;
    if (!room_for_a_big_file(dir)) GTEST_SKIP() << "needs 6 GB of free space";
    const auto path = dir / "long.wav";
    const std::uint64_t fits = wav::largest_data_bytes(channels) / 6;
    auto writer = wav::WavWriter::create(path, 48000, channels);
    ASSERT_TRUE(writer);
    // One frame too many is the smallest take that must be refused: 715,827,873 frames are
    // 4,294,967,238 bytes, which still fit in 32 bits, but not with the 60 that the RIFF size
    // adds.
    write_frames(*writer, fits + 1);
    const auto finished = std::move(*writer).finalize();
    ASSERT_FALSE(finished);
    EXPECT_EQ(finished.error().text(),
              "could not write " + path.string() + ": WAV files stop at 4 GB. Use FLAC for a longer take.");

    EXPECT_EQ(std::filesystem::file_size(path), 68 + (fits + 1) * 6); // every sample is kept
    const std::string h = head(path, 68);
    EXPECT_EQ(le32(h, 64), fits * 6);
    EXPECT_EQ(le32(h, 4), fits * 6 + 60);
    EXPECT_EQ(probe(path, "duration_ts"), std::to_string(fits));
}

TEST(AiffWriterSlow, RefusesATakeBeyond4GBAndStatesWhatFits) {
    TempDir dir;
    if (!room_for_a_big_file(dir)) GTEST_SKIP() << "needs 6 GB of free space";
    const auto path = dir / "long.aiff";
    const std::uint64_t fits = aiff::largest_frames(channels);
    auto writer = aiff::AiffWriter::create(path, 48000, channels);
    ASSERT_TRUE(writer);
    write_frames(*writer, fits + 1);
    const auto finished = std::move(*writer).finalize();
    ASSERT_FALSE(finished);
    EXPECT_EQ(finished.error().text(),
              "could not write " + path.string() + ": AIFF files stop at 4 GB. Use FLAC for a longer take.");

    EXPECT_EQ(std::filesystem::file_size(path), 54 + (fits + 1) * 6);
    const std::string h = head(path, 54);
    // AIFF numbers are big-endian. Offset 22 is the frame count in the COMM chunk; the sound
    // chunk's size at 42 also counts the 8 bytes between it and the samples.
    EXPECT_EQ(be32(h, 22), fits);
    EXPECT_EQ(be32(h, 4), fits * 6 + 46); // the FORM size, not only the data, fits in 32 bits
    EXPECT_EQ(be32(h, 42), fits * 6 + 8);
    EXPECT_EQ(probe(path, "duration_ts"), std::to_string(fits));
}

} // namespace
} // namespace vantorell_audio
