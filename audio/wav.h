// WAV files of 24-bit integer samples: a 68-byte WAVE_FORMAT_EXTENSIBLE header, then the samples.
// Takes and levelled files named .wav/.wave, and the listening clips of online recognition.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <vector>

#include "audio/error.h"
#include "audio/write.h"

namespace vantorell_audio::wav {

inline constexpr std::size_t header_size = 68;

// The header for `data_bytes` bytes of samples (0 while the file is being written).
std::array<std::uint8_t, header_size> header_bytes(std::uint32_t sample_rate, std::uint16_t channels,
                                                   std::uint32_t data_bytes);

// The largest number of sample bytes, in whole frames, that a WAV header can state: the RIFF
// size (data + 60) must fit in 32 bits.
std::uint64_t largest_data_bytes(std::uint16_t channels);

class WavWriter {
public:
    // Fails before touching the disk when the rate or the channel count is 0.
    static std::expected<WavWriter, AudioError> create(const std::filesystem::path& path,
                                                       std::uint32_t sample_rate, std::uint16_t channels,
                                                      write::OnExisting existing = write::OnExisting::Replace);

    WavWriter(WavWriter&&) noexcept = default;
    WavWriter& operator=(WavWriter&&) noexcept = default;
    // Unfinalized: writes the sizes of what was written (ignoring failures), so the file stays
    // readable.
    ~WavWriter();

    // About once per second of audio the header is brought up to date on disk, so that a file
    // whose writer is killed keeps all but its last second.
    std::expected<void, AudioError> write_interleaved(std::span<const float> samples);
    // Patches the sizes and closes the file. Data beyond what 32-bit sizes can state is refused;
    // the header then states the largest whole number of frames that fits.
    std::expected<void, AudioError> finalize() &&;

private:
    WavWriter(write::BufferedFile file, std::filesystem::path path, std::uint32_t sample_rate,
              std::uint16_t channels);
    std::expected<void, vantorell_base::IoError> state_sizes();
    std::expected<void, vantorell_base::IoError> patch_sizes();

    write::BufferedFile file_;
    std::filesystem::path path_;
    std::uint32_t sample_rate_ = 0;
    std::uint16_t channels_ = 0;
    std::uint64_t data_bytes_ = 0;
    std::uint64_t stated_bytes_ = 0;  // what the header on disk states
    std::vector<std::uint8_t> scratch_;
};

} // namespace vantorell_audio::wav
