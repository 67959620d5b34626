#include "audio/mp3_out.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <span>

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "audio/writer_testing.h"

namespace vantorell_audio::mp3_out {
namespace {

using namespace vantorell_audio::testing;
using vantorell_testing::must;
using vantorell_testing::quote;
using vantorell_testing::run;
using vantorell_testing::TempDir;
using vantorell_testing::write_file;

// Interleaved 16-bit samples of a file, decoded by FFmpeg (which trims the encoder's delay and
// padding as the LAME tag states them).
std::vector<std::int16_t> decode_s16(const std::filesystem::path& path, int channels) {
    const auto result = run({"ffmpeg", "-nostdin", "-v", "error", "-i", path.string(), "-ac", std::to_string(channels),
                             "-f", "s16le", "-c:a", "pcm_s16le", "-"});
    EXPECT_EQ(result.exit_code, 0) << result.err;
    std::vector<std::int16_t> samples(result.out.size() / 2);
    std::memcpy(samples.data(), result.out.data(), samples.size() * 2);
    return samples;
}

// The signal's total energy: the sum of squares of full-scale-relative samples.
double energy(std::span<const std::int16_t> samples) {
    double sum = 0;
    for (const auto s : samples) sum += (s / 32768.0) * (s / 32768.0);
    return sum;
}

// Energy per second and channel: comparable across sample rates, channel counts and the silence
// that the encoder adds around the signal.
double loudness_energy(const std::filesystem::path& path) {
    const int channels = static_cast<int>(probe_number(path, "channels"));
    const int rate = static_cast<int>(probe_number(path, "sample_rate"));
    if (channels <= 0 || rate <= 0) return 0;
    return energy(decode_s16(path, channels)) / (double(rate) * channels);
}

double rms(std::span<const std::int16_t> samples, std::size_t offset = 0, std::size_t stride = 1) {
    double sum = 0;
    std::size_t count = 0;
    for (std::size_t i = offset; i < samples.size(); i += stride, ++count) sum += double(samples[i]) * samples[i];
    return count == 0 ? 0.0 : std::sqrt(sum / static_cast<double>(count)) / 32768.0;
}

// Encodes a source made by sox: `format` (rate and channels), then `effects`.
std::filesystem::path encode(const TempDir& dir, const std::string& format, const std::string& effects) {
    const auto source = dir / "source.wav";
    must("sox -n -b 16 " + format + " " + quote(source.string()) + " " + effects);
    const auto destination = dir / "out" / "set.mp3";
    const auto encoded = encode_mp3(source, destination);
    EXPECT_TRUE(encoded) << encoded.error().text();
    return destination;
}

// The copy tells how far it has come: from 0, rising by thousandths as the source is read, and 1
// once the copy is in place, whatever the length; a source of unknown length says 0, then 1.
TEST(EncodeMp3, TellsHowFarItHasCome) {
    struct Case {
        const char* source;
        const char* format;
        const char* effects;
        bool length_known;
    };
    const Case cases[] = {
        {"short.wav", "-r 44100 -c 2", "synth 0.01 sine 440", true},
        {"half-minute.wav", "-r 44100 -c 2", "synth 30 sine 440", true},
        {"rate.wav", "-r 96000 -c 1", "synth 3 sine 440", true},
        // An MP3 source's stated length is not what decodes: it counts as unknown.
        {"earlier.mp3", "-r 44100 -c 2", "synth 3 sine 440", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.source);
        TempDir dir;
        const auto source = dir / c.source;
        if (source.extension() == ".mp3") {
            const auto wav = dir / "earlier.wav";
            must(fmt::format("sox -n -b 16 {} {} {}", c.format, quote(wav.string()), c.effects));
            must(fmt::format("lame --quiet {} {}", quote(wav.string()), quote(source.string())));
        } else {
            must(fmt::format("sox -n -b 16 {} {} {}", c.format, quote(source.string()), c.effects));
        }
        std::vector<float> told;
        const auto encoded = encode_mp3(source, dir / "set.mp3", [&](float f) { told.push_back(f); });
        ASSERT_TRUE(encoded) << encoded.error().text();
        ASSERT_GE(told.size(), 2u);
        EXPECT_EQ(told.front(), 0.0f);
        EXPECT_EQ(told.back(), 1.0f);
        EXPECT_TRUE(std::ranges::is_sorted(told)) << fmt::format("{}", fmt::join(told, " "));
        EXPECT_EQ(std::ranges::adjacent_find(told), told.end()) << "each fraction once";
        EXPECT_LE(told.size(), 1001u);
        if (!c.length_known) {
            EXPECT_EQ(told.size(), 2u);
        } else if (std::string(c.source) == "half-minute.wav") {
            EXPECT_GT(told.size(), 800u);
        }
    }
}

TEST(EncodeMp3, KeepsRatesLameTakesAndConvertsOthers) {
    struct Case {
        const char* recipe;
        const char* rate;
    };
    const Case cases[] = {
        {"-r 44100 -c 2", "44100"},
        {"-r 48000 -c 2", "48000"},
        {"-r 32000 -c 1", "32000"},
        {"-r 96000 -c 2", "48000"},
        {"-r 44099 -c 2", "48000"},
    };
    for (const Case& c : cases) {
        TempDir dir;
        const auto mp3 = encode(dir, c.recipe, "synth 1 sine 440");
        EXPECT_EQ(probe(mp3, "codec_name"), "mp3") << c.recipe;
        EXPECT_EQ(probe(mp3, "sample_rate"), c.rate) << c.recipe;
        EXPECT_EQ(probe(mp3, "channels"), "2") << c.recipe;
        EXPECT_EQ(probe(mp3, "bit_rate"), "320000") << c.recipe;
        // One second plus the encoder's delay and padding (the file states neither).
        const auto duration = probe_number(mp3, "duration");
        EXPECT_GE(duration, 1.0) << c.recipe;
        EXPECT_LT(duration, 1.1) << c.recipe;
        // The tone survives at its level.
        const auto source_channels = static_cast<int>(probe_number(dir / "source.wav", "channels"));
        const double source = rms(decode_s16(dir / "source.wav", source_channels));
        const auto decoded = decode_s16(mp3, 2);
        EXPECT_NEAR(loudness_energy(mp3) / loudness_energy(dir / "source.wav"), 1.0, 0.05) << c.recipe;
        EXPECT_NEAR(rms(std::span(decoded).subspan(decoded.size() / 4, decoded.size() / 2)), source, 0.01) << c.recipe;
    }
}

TEST(EncodeMp3, MonoSourceFillsBothChannels) {
    TempDir dir;
    const auto mp3 = encode(dir, "-r 44100 -c 1", "synth 1 sine 300 vol 0.5");
    const auto wav = dir / "decoded.wav";
    const auto decoded = run({"lame", "--quiet", "--decode", mp3.string(), wav.string()});
    ASSERT_EQ(decoded.exit_code, 0) << decoded.err;
    const auto samples = decode_s16(wav, 2);
    ASSERT_GT(samples.size(), 2u * 44100);
    std::size_t different = 0;
    for (std::size_t f = 0; f + 1 < samples.size(); f += 2) different += samples[f] != samples[f + 1];
    EXPECT_EQ(different, 0u);
    EXPECT_GT(rms(samples), 0.1);
}

TEST(EncodeMp3, TakesOnlyTheFirstTwoChannels) {
    TempDir dir;
    // Channel 1 a tone, channel 2 silence, channels 3 to 6 loud noise.
    const auto mp3 = encode(dir, "-r 48000 -c 6",
                            "synth 1 sine 440 sine 440 whitenoise whitenoise whitenoise whitenoise remix 1 2v0 3 4 5 6");
    const auto samples = decode_s16(mp3, 2);
    EXPECT_GT(rms(samples, 0, 2), 0.5);
    EXPECT_LT(rms(samples, 1, 2), 0.01);
}

// The encoder holds back up to two frames of samples; all of them must reach the file. A burst
// at the very end of the source and a source shorter than one frame are what is lost otherwise.
TEST(EncodeMp3, KeepsTheLastSamples) {
    struct Case {
        const char* name;
        const char* format;
        const char* effects;
    };
    const Case cases[] = {
        {"40 ms burst after a second of silence", "-r 44100 -c 2", "synth 0.04 sine 1000 pad 1 0"},
        {"1000 frames", "-r 44100 -c 2", "synth 1000s sine 500"},
        {"burst at a converted rate", "-r 96000 -c 1", "synth 0.03 sine 700 pad 0.5 0"},
    };
    for (const Case& c : cases) {
        TempDir dir;
        const auto mp3 = encode(dir, c.format, c.effects);
        const double source = loudness_energy(dir / "source.wav");
        EXPECT_NEAR(loudness_energy(mp3) / source, 1.0, 0.1) << c.name;
        // LAME's own decoder opens the file and finds the audio too.
        const auto wav = dir / "decoded.wav";
        const auto decoded = run({"lame", "--quiet", "--decode", mp3.string(), wav.string()});
        ASSERT_EQ(decoded.exit_code, 0) << c.name << ": " << decoded.err;
        EXPECT_NEAR(loudness_energy(wav) / source, 1.0, 0.1) << c.name;
    }
}

TEST(EncodeMp3, NamesTheFileThatFailed) {
    TempDir dir;
    const auto missing = dir / "missing.wav";
    const auto unreadable = encode_mp3(missing, dir / "out.mp3");
    ASSERT_FALSE(unreadable);
    ASSERT_NE(unreadable.error().get<AudioError::Open>(), nullptr);
    EXPECT_EQ(unreadable.error().get<AudioError::Open>()->path, missing);

    const auto source = dir / "source.wav";
    must("sox -n -r 44100 -c 2 -b 16 " + quote(source.string()) + " synth 0.1 sine 440");
    write_file(dir / "blocked", "a file, not a folder");
    const auto destination = dir / "blocked" / "set.mp3";
    const auto blocked = encode_mp3(source, destination);
    ASSERT_FALSE(blocked);
    ASSERT_NE(blocked.error().get<AudioError::Write>(), nullptr);
    EXPECT_EQ(blocked.error().get<AudioError::Write>()->path, destination);
    EXPECT_NE(blocked.error().text().find("(os error 20)"), std::string::npos) << blocked.error().text();
}

TEST(EncodeMp3, LeavesNoPartialFile) {
    TempDir dir;
    const auto source = dir / "source.wav";
    must("sox -n -r 44100 -c 2 -b 16 " + quote(source.string()) + " synth 1 sine 440");

    // The destination's name is taken by a folder: the finished copy cannot be put in place, and
    // nothing is left beside it.
    const auto taken = dir / "taken.mp3";
    std::filesystem::create_directory(taken);
    const auto refused = encode_mp3(source, taken);
    ASSERT_FALSE(refused);
    ASSERT_NE(refused.error().get<AudioError::Write>(), nullptr);
    EXPECT_EQ(refused.error().get<AudioError::Write>()->path, taken);
    EXPECT_TRUE(std::filesystem::is_empty(taken));

    // A source that cannot be read: an earlier copy stays as it was.
    const auto earlier = dir / "earlier.mp3";
    write_file(earlier, "the earlier copy");
    const auto broken = encode_mp3(dir / "missing.wav", earlier);
    ASSERT_FALSE(broken);
    EXPECT_EQ(vantorell_testing::read_file(earlier), "the earlier copy");

    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) names.push_back(entry.path().filename());
    std::ranges::sort(names);
    EXPECT_EQ(names, (std::vector<std::string>{"earlier.mp3", "source.wav", "taken.mp3"}));

    // A successful run replaces the earlier copy whole.
    ASSERT_TRUE(encode_mp3(source, earlier));
    EXPECT_EQ(probe(earlier, "codec_name"), "mp3");
}

} // namespace
} // namespace vantorell_audio::mp3_out
