// The resampler's fast weights on real music at the rates that are not a whole multiple of
// 11025 Hz: the converted signal stays within one float step of the written formula (at most one
// output in 100,000 differs) and the fingerprints are the formula's, hash for hash.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "audio/decode.h"
#include "audio/resample.h"
#include "audio/resample_testing.h"
#include "fingerprint/extract.h"
#include "library/indexing.h"
#include "testing/testing.h"

namespace vantorell_library {
namespace {

namespace fs = std::filesystem;
using vantorell_testing::must;
using vantorell_testing::quote;

// Debian's singularity-music package (scripts/setup installs it): real, full-band music.
const fs::path music_folder = "/usr/share/games/singularity/music";

std::vector<float> decode_mono(const fs::path& file, std::uint32_t& rate) {
    auto reader = vantorell_audio::decode::Reader::open(file);
    EXPECT_TRUE(reader.has_value());
    if (!reader) return {};
    std::vector<float> mono;
    while (true) {
        auto chunk = reader->read_chunk(8192);
        EXPECT_TRUE(chunk.has_value());
        if (!chunk || !*chunk) break;
        auto part = vantorell_audio::downmix_mono(**chunk, reader->channels);
        mono.insert(mono.end(), part.begin(), part.end());
    }
    rate = reader->sample_rate;
    return mono;
}

std::vector<vantorell_fingerprint::Fingerprint> fingerprints_of(const std::vector<float>& samples) {
    vantorell_fingerprint::Fingerprinter fingerprinter;
    fingerprinter.push(samples);
    return std::move(fingerprinter).finish();
}

TEST(ResampleMusic, FastWeightsKeepTheFormulasFingerprints) {
    ASSERT_TRUE(fs::is_directory(music_folder)) << music_folder << " is missing: run scripts/setup";
    vantorell_testing::TempDir dir;
    struct Case {
        const char* track;
        std::uint32_t rate;
    };
    const Case cases[] = {{"Awakening.ogg", 48000}, {"Deprecation.ogg", 32000}, {"Aberrations.ogg", 96000}};
    std::size_t outputs = 0, differing = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.track << " at " << c.rate << " Hz");
        const fs::path file = dir / (std::to_string(c.rate) + "-" + c.track + ".flac");
        must("sox " + quote((music_folder / c.track).string()) + " -r " + std::to_string(c.rate) + " " + quote(file.string()) +
             " trim 30 20");
        std::uint32_t rate = 0;
        const std::vector<float> mono = decode_mono(file, rate);
        ASSERT_EQ(rate, c.rate);

        // Streaming in the chunks that indexing uses, against the formula over the whole input.
        auto resampler = vantorell_audio::resample::Resampler::create(rate, vantorell_fingerprint::kSampleRate);
        ASSERT_TRUE(resampler.has_value());
        std::vector<float> ours;
        for (std::size_t i = 0; i < mono.size(); i += 8192) {
            auto part = resampler->process(std::span<const float>(mono).subspan(i, std::min<std::size_t>(8192, mono.size() - i)));
            ours.insert(ours.end(), part->begin(), part->end());
        }
        auto rest = resampler->finish();
        ours.insert(ours.end(), rest->begin(), rest->end());
        const std::vector<float> formula = vantorell_audio::testing::convert_directly(rate, vantorell_fingerprint::kSampleRate, mono);
        differing += vantorell_audio::testing::expect_within_one_step(ours, formula);
        outputs += formula.size();

        const auto expected = fingerprints_of(formula);
        EXPECT_GT(expected.size(), 250u);
        EXPECT_EQ(fingerprints_of(ours), expected);
        // The indexing path itself.
        auto decoded = fingerprint_path(file, 3600);
        ASSERT_TRUE(decoded.has_value()) << decoded.error().text();
        ASSERT_TRUE(std::holds_alternative<Decoded>(*decoded));
        EXPECT_EQ(std::get<Decoded>(*decoded).fingerprints, expected);
    }
    std::cout << differing << " of " << outputs << " outputs differ from the formula by one step\n";
}

} // namespace
} // namespace vantorell_library
