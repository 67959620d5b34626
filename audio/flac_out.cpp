#include "audio/flac_out.h"

namespace vantorell_audio::flac_out {

struct FlacWriter::Encoder {};

std::array<std::uint8_t, header_size> header_bytes(const StreamInfo&) { return {}; }

FlacWriter::FlacWriter(std::filesystem::path path, std::unique_ptr<Encoder> encoder)
    : path_(std::move(path)), encoder_(std::move(encoder)) {}
FlacWriter::FlacWriter(FlacWriter&&) noexcept = default;
FlacWriter& FlacWriter::operator=(FlacWriter&&) noexcept = default;
FlacWriter::~FlacWriter() = default;

std::expected<FlacWriter, AudioError> FlacWriter::create(const std::filesystem::path& path, std::uint32_t,
                                                         std::uint16_t) {
    return std::unexpected(AudioError::write(path, "FLAC writing is not available yet"));
}

std::expected<void, AudioError> FlacWriter::write_interleaved(std::span<const float>) { return {}; }
std::expected<void, AudioError> FlacWriter::finalize() && { return {}; }

} // namespace vantorell_audio::flac_out
