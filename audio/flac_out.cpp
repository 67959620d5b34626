#include "audio/flac_out.h"

#include <algorithm>
#include <optional>

#include <FLAC/stream_encoder.h>
#include <fmt/format.h>

#include "audio/pcm24.h"

namespace vantorell_audio::flac_out {
namespace {

using vantorell_base::IoError;

constexpr std::uint32_t bits_per_sample = 24;
// Coding effort: on 24-bit music, libFLAC's level 4 codes about a third faster than its default
// (5) for files under 1 % larger; higher levels cost far more for less.
constexpr std::uint32_t compression_level = 4;

std::string init_reason(FLAC__StreamEncoderInitStatus status, std::uint32_t sample_rate, std::uint16_t channels) {
    switch (status) {
    case FLAC__STREAM_ENCODER_INIT_STATUS_INVALID_NUMBER_OF_CHANNELS:
        return fmt::format("FLAC carries 1 to 8 channels, not {}", channels);
    case FLAC__STREAM_ENCODER_INIT_STATUS_INVALID_SAMPLE_RATE:
        return fmt::format("FLAC cannot state a sample rate of {} Hz", sample_rate);
    default:
        return fmt::format("the FLAC encoder refused its settings ({})", FLAC__StreamEncoderInitStatusString[status]);
    }
}

} // namespace

struct FlacWriter::Encoder {
    FLAC__StreamEncoder* flac = nullptr;
    bool running = false; // initialised and not yet finished
    write::BufferedFile file;
    StreamInfo info;
    std::optional<IoError> file_error; // the failure that stopped the write callback

    ~Encoder() {
        if (flac != nullptr) FLAC__stream_encoder_delete(flac);
    }

    // libFLAC hands over its own stream header and metadata first (samples == 0): they are
    // dropped, as ours is written instead. Every other call is one whole frame.
    static FLAC__StreamEncoderWriteStatus on_write(const FLAC__StreamEncoder*, const FLAC__byte buffer[],
                                                   size_t bytes, uint32_t samples, uint32_t, void* client) {
        auto& self = *static_cast<Encoder*>(client);
        if (samples == 0) return FLAC__STREAM_ENCODER_WRITE_STATUS_OK;
        if (auto written = self.file.write({buffer, bytes}); !written) {
            self.file_error = written.error();
            return FLAC__STREAM_ENCODER_WRITE_STATUS_FATAL_ERROR;
        }
        self.info.max_frame_size = std::max(self.info.max_frame_size, static_cast<std::uint32_t>(bytes));
        self.info.total_samples += samples;
        return FLAC__STREAM_ENCODER_WRITE_STATUS_OK;
    }

    // Why the encoder stopped: the file's error when the write callback failed.
    std::string failure() const {
        if (file_error) return file_error->text();
        return fmt::format("the FLAC encoder failed ({})", FLAC__stream_encoder_get_resolved_state_string(flac));
    }

    // Codes the block libFLAC still holds (it waits for one sample past a full block).
    bool finish() {
        if (!running) return true;
        running = false;
        return FLAC__stream_encoder_finish(flac) != 0;
    }
};

std::array<std::uint8_t, header_size> header_bytes(const StreamInfo& info) {
    std::array<std::uint8_t, header_size> h{};
    const auto put = [&](std::size_t at, std::uint64_t value, int bytes) {
        for (int i = 0; i < bytes; ++i) h[at + i] = static_cast<std::uint8_t>(value >> (8 * (bytes - 1 - i)));
    };
    put(0, 0x664C6143, 4);                // "fLaC"
    h[4] = 0x80;                          // last metadata block, STREAMINFO
    put(5, 34, 3);                        // STREAMINFO length
    put(8, block_size, 2);                // minimum block size
    put(10, block_size, 2);               // maximum block size
    put(12, 0, 3);                        // minimum frame size: unknown
    put(15, std::min<std::uint32_t>(info.max_frame_size, 0xFFFFFF), 3);
    // 0 states "unknown" for a count that 36 bits cannot hold.
    const std::uint64_t total = info.total_samples < (std::uint64_t{1} << 36) ? info.total_samples : 0;
    const std::uint64_t packed = (std::uint64_t{info.sample_rate & 0xFFFFF} << 44) |
                                 (std::uint64_t((info.channels - 1u) & 0x7) << 41) |
                                 (std::uint64_t{bits_per_sample - 1} << 36) | total;
    put(18, packed, 8);
    return h;                             // MD5 signature stays zero
}

FlacWriter::FlacWriter(std::filesystem::path path, std::unique_ptr<Encoder> encoder)
    : path_(std::move(path)), encoder_(std::move(encoder)) {}
FlacWriter::FlacWriter(FlacWriter&&) noexcept = default;
FlacWriter& FlacWriter::operator=(FlacWriter&&) noexcept = default;

FlacWriter::~FlacWriter() {
    if (!encoder_) return;
    encoder_->finish();
    (void)encoder_->file.close();
}

std::expected<FlacWriter, AudioError> FlacWriter::create(const std::filesystem::path& path,
                                                         std::uint32_t sample_rate, std::uint16_t channels, write::OnExisting existing) {
    auto created = write::create_buffered(path, existing);
    if (!created) return std::unexpected(std::move(created.error()));

    auto encoder = std::make_unique<Encoder>();
    encoder->file = std::move(created->file);
    encoder->info = StreamInfo{sample_rate, channels, 0, 0};
    encoder->flac = FLAC__stream_encoder_new();
    if (encoder->flac == nullptr) return std::unexpected(AudioError::write(path, "the FLAC encoder could not start"));
    FLAC__StreamEncoder* flac = encoder->flac;
    // Any rate STREAMINFO can state is allowed, also those outside the streamable subset.
    const bool configured = FLAC__stream_encoder_set_streamable_subset(flac, false) &&
                            FLAC__stream_encoder_set_channels(flac, channels) &&
                            FLAC__stream_encoder_set_bits_per_sample(flac, bits_per_sample) &&
                            FLAC__stream_encoder_set_sample_rate(flac, sample_rate) &&
                            FLAC__stream_encoder_set_compression_level(flac, compression_level) &&
                            FLAC__stream_encoder_set_blocksize(flac, block_size) &&
                            FLAC__stream_encoder_set_verify(flac, false);
    if (!configured) return std::unexpected(AudioError::write(path, "the FLAC encoder refused its settings"));
    const auto status = FLAC__stream_encoder_init_stream(flac, &Encoder::on_write, nullptr, nullptr, nullptr, encoder.get());
    if (status != FLAC__STREAM_ENCODER_INIT_STATUS_OK) {
        return std::unexpected(AudioError::write(path, init_reason(status, sample_rate, channels)));
    }
    encoder->running = true;
    if (encoder->file_error) return std::unexpected(AudioError::write(path, encoder->file_error->text()));

    if (auto written = encoder->file.write(header_bytes(encoder->info)); !written) {
        return std::unexpected(AudioError::write(path, written.error().text()));
    }
    FlacWriter writer(std::move(created->path), std::move(encoder));
    writer.pending_.reserve(std::size_t{channels} * block_size);
    return writer;
}

std::expected<void, AudioError> FlacWriter::encode_block(std::span<std::int32_t> block) {
    const std::size_t full = std::size_t{encoder_->info.channels} * block_size;
    if (block.empty()) return {};
    std::vector<std::int32_t> padded;
    if (block.size() < full) {
        // The last block ends in silence so that every frame carries a whole block.
        padded.assign(block.begin(), block.end());
        padded.resize(full, 0);
        block = padded;
    }
    if (!FLAC__stream_encoder_process_interleaved(encoder_->flac, block.data(), block_size)) {
        return std::unexpected(AudioError::write(path_, encoder_->failure()));
    }
    return {};
}

std::expected<void, AudioError> FlacWriter::write_interleaved(std::span<const float> samples) {
    const std::size_t channels = encoder_->info.channels;
    if (channels == 0 || samples.size() % channels != 0) {
        return std::unexpected(AudioError::write(path_, "sample count is not divisible by the channel count"));
    }
    const std::size_t start = pending_.size();
    pending_.resize(start + samples.size());
    std::transform(samples.begin(), samples.end(), pending_.begin() + static_cast<std::ptrdiff_t>(start), to_pcm24);

    const std::size_t full = channels * block_size;
    std::size_t done = 0;
    std::expected<void, AudioError> result;
    while (pending_.size() - done >= full && result) {
        result = encode_block(std::span(pending_).subspan(done, full));
        done += full; // a failed block is gone too
    }
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(done));
    return result;
}

std::expected<void, AudioError> FlacWriter::finalize() && {
    auto result = encode_block(pending_);
    pending_.clear();
    if (result && !encoder_->finish()) result = std::unexpected(AudioError::write(path_, encoder_->failure()));
    if (result) {
        if (auto patched = encoder_->file.write_at(0, header_bytes(encoder_->info)); !patched) {
            result = std::unexpected(AudioError::write(path_, patched.error().text()));
        }
    }
    // Closed in every case; on an error the provisional header stays.
    encoder_->finish();
    auto closed = encoder_->file.close();
    encoder_.reset();
    if (result && !closed) result = std::unexpected(AudioError::write(path_, closed.error().text()));
    return result;
}

} // namespace vantorell_audio::flac_out
