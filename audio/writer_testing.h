// Helpers shared by the writers' tests: reading header fields, decoding written files with
// independent tools, and a signal that exercises the sample conversion.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/testing.h"

namespace vantorell_audio::testing {

inline std::uint32_t le32(const std::string& b, std::size_t at) {
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<std::uint8_t>(b.at(at + i));
    return v;
}

inline std::uint16_t le16(const std::string& b, std::size_t at) {
    return static_cast<std::uint16_t>(static_cast<std::uint8_t>(b.at(at)) | static_cast<std::uint8_t>(b.at(at + 1)) << 8);
}

inline std::uint32_t be32(const std::string& b, std::size_t at) {
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v = (v << 8) | static_cast<std::uint8_t>(b.at(at + i));
    return v;
}

inline std::uint16_t be16(const std::string& b, std::size_t at) {
    return static_cast<std::uint16_t>(static_cast<std::uint8_t>(b.at(at)) << 8 | static_cast<std::uint8_t>(b.at(at + 1)));
}

inline std::string hex(const std::string& b, std::size_t at, std::size_t count) {
    std::string out;
    static const char digits[] = "0123456789ABCDEF";
    for (std::size_t i = at; i < at + count && i < b.size(); ++i) {
        if (!out.empty()) out += ' ';
        const auto byte = static_cast<std::uint8_t>(b[i]);
        out += digits[byte >> 4];
        out += digits[byte & 15];
    }
    return out;
}

// The conversion rule written out plainly: clamp (NaN as 0), scale in single precision, round
// halves away from zero.
inline std::int32_t reference_pcm24(float x) {
    if (std::isnan(x)) return 0;
    const float clamped = x < -1.0f ? -1.0f : x > 1.0f ? 1.0f : x;
    const float scaled = clamped * 8388607.0f;
    return static_cast<std::int32_t>(std::round(static_cast<double>(scaled)));
}

// The file's interleaved samples as 24-bit integers, decoded by FFmpeg.
inline std::vector<std::int32_t> decode_s24(const std::filesystem::path& path) {
    const auto result = vantorell_testing::run(
        {"ffmpeg", "-nostdin", "-v", "error", "-i", path.string(), "-f", "s32le", "-c:a", "pcm_s32le", "-"});
    EXPECT_EQ(result.exit_code, 0) << result.err;
    std::vector<std::int32_t> samples(result.out.size() / 4);
    std::memcpy(samples.data(), result.out.data(), samples.size() * 4);
    for (auto& s : samples) s >>= 8; // FFmpeg left-aligns 24-bit samples in 32 bits
    return samples;
}

// One value of ffprobe's stream entry, e.g. "bits_per_raw_sample" or "channels". A failed or
// empty answer fails the test with what ffprobe and the file looked like, and gives "".
inline std::string probe(const std::filesystem::path& path, const std::string& entry) {
    const auto result = vantorell_testing::run({"ffprobe", "-v", "error", "-select_streams", "a:0", "-show_entries",
                                                "stream=" + entry, "-of", "default=nw=1:nk=1", path.string()});
    std::string out = result.out;
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    if (result.exit_code != 0 || out.empty()) {
        std::error_code error;
        const auto size = std::filesystem::file_size(path, error);
        ADD_FAILURE() << "ffprobe gave no " << entry << " for " << path << " (exit " << result.exit_code
                      << ", file " << (error ? error.message() : std::to_string(size) + " bytes") << "): " << result.err;
        return "";
    }
    return out;
}

// The same as a number; a failed answer or one that is not a number fails the test and gives 0.
inline double probe_number(const std::filesystem::path& path, const std::string& entry) {
    const std::string text = probe(path, entry);
    if (text.empty()) return 0;
    char* end = nullptr;
    const double value = std::strtod(text.c_str(), &end);
    if (end == text.c_str() || *end != '\0') {
        ADD_FAILURE() << "ffprobe's " << entry << " of " << path << " is not a number: \"" << text << "\"";
        return 0;
    }
    return value;
}

// A line of `sox --i` (e.g. "-c" channels, "-r" rate, "-s" samples per channel, "-p" precision).
inline std::string sox_info(const std::filesystem::path& path, const std::string& option) {
    const auto result = vantorell_testing::run({"sox", "--i", option, path.string()});
    EXPECT_EQ(result.exit_code, 0) << result.err;
    std::string out = result.out;
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
}

// Interleaved samples: a sine per channel plus the values the conversion rule treats specially
// (full scale, beyond full scale, NaN, infinities, exact halves of a step).
inline std::vector<float> test_signal(std::size_t frames, std::size_t channels) {
    std::vector<float> out(frames * channels);
    for (std::size_t f = 0; f < frames; ++f) {
        for (std::size_t c = 0; c < channels; ++c) {
            out[f * channels + c] = 0.8f * static_cast<float>(std::sin(0.01 * static_cast<double>(f) * static_cast<double>(c + 1)));
        }
    }
    const float special[] = {1.0f, -1.0f, 0.5f, 1.5f, -2.0f, std::numeric_limits<float>::quiet_NaN(),
                             std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity(),
                             // 0.5 + k steps and tiny values straddling half a step
                             4194303.5f / 8388607.0f, -4194303.5f / 8388607.0f, 0.4f / 8388607.0f, 0.6f / 8388607.0f};
    for (std::size_t i = 0; i < std::size(special) && i < out.size(); ++i) out[i] = special[i];
    return out;
}

} // namespace vantorell_audio::testing
