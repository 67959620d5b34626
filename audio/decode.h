// Reading audio files. A Reader opens one file of any supported container and codec, picks its
// first audio track that states a sample rate and hands out interleaved 32-bit float samples in
// chunks of whole frames. It is the only way the system reads audio files.
//
// Containers: MP4/M4A, Matroska/WebM, Ogg, WAVE, AIFF, bare MP3, ADTS and FLAC. The decoder never
// opens anything but the one file it was given: no network, no other files named inside it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "audio/error.h"

namespace vantorell_audio::decode {

// No real recording runs faster; a header that claims more is damaged or hostile, and working
// at its rate would take memory and time without bound.
inline constexpr std::uint32_t max_sample_rate = 768000;
// The slowest rate worth analysing (matching, naming, levelling): below it a few bytes would
// claim hours of audio.
inline constexpr std::uint32_t min_analysis_rate = 1000;

// The refusal of a rate below min_analysis_rate, or none.
std::optional<AudioError> refuse_slow_rate(const std::filesystem::path& path, std::uint32_t rate);

class Reader {
public:
    // Opens and probes the file and chooses its track; decodes nothing yet. A file that cannot be
    // opened gives AudioError::Open with the system's reason; anything the decoder cannot read
    // gives AudioError::Decode.
    static std::expected<Reader, AudioError> open(const std::filesystem::path& path);

    Reader(Reader&&) noexcept;
    Reader& operator=(Reader&&) noexcept;
    ~Reader();

    // The next interleaved samples: at most `max_frames` whole frames of `channels` channels
    // (taken as 1 while `channels` is 0). Absent at the end of the file; an empty list when
    // `max_frames` is 0. Corrupt packets are skipped and a failing container ends the file
    // quietly; a failing decoder gives AudioError::Decode, after which reading may go on.
    std::expected<std::optional<std::vector<float>>, AudioError> read_chunk(std::size_t max_frames);

    // Moves decoding to `ms` milliseconds from the start of the track; the next chunk starts
    // there. Also revives a reader that has reached the end. On failure nothing changes.
    std::expected<void, AudioError> seek_ms(std::uint64_t ms);

    // Frames per second; follows the decoded blocks.
    std::uint32_t sample_rate = 0;
    // Channels of every chunk; 0 until the first block is decoded when the track states none.
    std::uint16_t channels = 0;
    // Total frames when the container states them exactly; never estimated.
    std::optional<std::uint64_t> frames;

private:
    struct State;
    explicit Reader(std::unique_ptr<State> state);
    std::expected<void, AudioError> receive_blocks();
    std::expected<void, AudioError> append_frame();
    std::unique_ptr<State> state_;
};

} // namespace vantorell_audio::decode
