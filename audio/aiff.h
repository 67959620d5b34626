// AIFF files of 24-bit big-endian integer samples: a 54-byte header (FORM, COMM, SSND) written at
// creation and again, in place, with the final sizes.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <vector>

#include "audio/error.h"
#include "audio/write.h"

namespace vantorell_audio::aiff {

inline constexpr std::size_t header_size = 54;

// The sample rate as an 80-bit extended float (44100 Hz: 40 0E AC 44 00 ...; 0: ten zero bytes).
std::array<std::uint8_t, 10> extended_rate(std::uint32_t sample_rate);

// The header for `frames` frames of `data_bytes` sample bytes. Sizes that do not fit in 32 bits
// saturate; the writer never asks for such a header.
std::array<std::uint8_t, header_size> header_bytes(std::uint16_t channels, std::uint32_t frames,
                                                   std::uint32_t sample_rate, std::uint64_t data_bytes);

// The largest frame count an AIFF header can state for `channels`: the frame count and the FORM
// size (data + 46) must both fit in 32 bits.
std::uint64_t largest_frames(std::uint16_t channels);

class AiffWriter {
public:
    static std::expected<AiffWriter, AudioError> create(const std::filesystem::path& path,
                                                        std::uint32_t sample_rate, std::uint16_t channels,
                                                       write::OnExisting existing = write::OnExisting::Replace);

    AiffWriter(AiffWriter&&) noexcept = default;
    AiffWriter& operator=(AiffWriter&&) noexcept = default;
    // Unfinalized: rewrites the header with the frames written so far (ignoring failures), so a
    // take that ends on a disk error stays readable.
    ~AiffWriter();

    // About once per second of audio the header is brought up to date on disk, so that a file
    // whose writer is killed keeps all but its last second.
    std::expected<void, AudioError> write_interleaved(std::span<const float> samples);
    // Rewrites the header with the final sizes and closes the file. A take beyond 4 GB is refused;
    // its header then states the largest whole number of frames that fits.
    std::expected<void, AudioError> finalize() &&;

    std::uint64_t frames_written() const { return frames_; }

private:
    AiffWriter(write::BufferedFile file, std::filesystem::path path, std::uint32_t sample_rate,
               std::uint16_t channels);
    std::expected<void, vantorell_base::IoError> state_header(std::uint64_t frames);
    std::expected<void, vantorell_base::IoError> rewrite_header(std::uint64_t frames);

    write::BufferedFile file_;
    std::filesystem::path path_;
    std::uint64_t frames_ = 0;
    std::uint64_t stated_frames_ = 0;  // what the header on disk states
    std::uint32_t sample_rate_ = 0;
    std::uint16_t channels_ = 0;
    std::vector<std::uint8_t> scratch_;
};

} // namespace vantorell_audio::aiff
