// FLAC files of 24-bit samples in fixed blocks of 4096 samples per channel. Frames are coded by
// libFLAC; the stream header ("fLaC" and STREAMINFO, 42 bytes) is ours, written first with
// provisional values and again, in place, when the file is finalized. The last block is padded
// with silence, so every frame carries 4096 samples per channel.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <vector>

#include "audio/error.h"
#include "audio/write.h"

namespace vantorell_audio::flac_out {

inline constexpr std::uint32_t block_size = 4096;
inline constexpr std::size_t header_size = 42;

// What STREAMINFO states. The minimum frame size stays 0 (unknown) and the MD5 signature zero.
struct StreamInfo {
    std::uint32_t sample_rate = 0;
    std::uint16_t channels = 0;
    std::uint32_t max_frame_size = 0;
    std::uint64_t total_samples = 0; // per channel
};

std::array<std::uint8_t, header_size> header_bytes(const StreamInfo& info);

class FlacWriter {
public:
    // Fails with AudioError::Write when FLAC cannot carry the stream (more than 8 channels, a
    // sample rate STREAMINFO cannot state).
    static std::expected<FlacWriter, AudioError> create(const std::filesystem::path& path,
                                                        std::uint32_t sample_rate, std::uint16_t channels,
                                                       write::OnExisting existing = write::OnExisting::Replace);

    FlacWriter(FlacWriter&&) noexcept;
    FlacWriter& operator=(FlacWriter&&) noexcept;
    // Unfinalized: writes the frames of the blocks already complete and keeps the provisional
    // header; the samples of the unfinished last block are lost.
    ~FlacWriter();

    std::expected<void, AudioError> write_interleaved(std::span<const float> samples);
    std::expected<void, AudioError> finalize() &&;

private:
    // libFLAC's encoder and the file its frames go to, kept together at a fixed address for the
    // encoder's write callback.
    struct Encoder;
    FlacWriter(std::filesystem::path path, std::unique_ptr<Encoder> encoder);
    std::expected<void, AudioError> encode_block(std::span<std::int32_t> block);

    std::filesystem::path path_;
    std::unique_ptr<Encoder> encoder_;
    std::vector<std::int32_t> pending_;
};

} // namespace vantorell_audio::flac_out
