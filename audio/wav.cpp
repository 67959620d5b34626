/*
 * Writes a take as a fixed header followed by samples packed into three little-endian bytes each,
 * and keeps the two size fields of the header in step with the data. create puts down a header
 * with a data size of 0, write_interleaved appends whole frames and restates the sizes from time
 * to time, and finalize or the destructor states them once more and closes the file. data_bytes_
 * counts what has been handed to the file and stated_bytes_ what it was at the last restatement;
 * their difference decides when the next one is due.
 */
#include "audio/wav.h"

#include <algorithm>
#include <limits>

#include "audio/pcm24.h"

namespace vantorell_audio::wav {
namespace {

using vantorell_base::IoError;

// The RIFF size leaves out its own tag and size field, 8 bytes of the 68.
constexpr std::uint64_t riff_overhead = header_size - 8; // RIFF size = data + 60

// Shifts instead of a memory copy give low byte first on any host: 0xFFFE is stored as FE FF.
void put_u16(std::uint8_t* out, std::uint16_t v) {
    out[0] = static_cast<std::uint8_t>(v);
    out[1] = static_cast<std::uint8_t>(v >> 8);
}

void put_u32(std::uint8_t* out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// The array type accepts four-letter literals only, at compile time; their closing zero is not
// copied.
void put_tag(std::uint8_t* out, const char (&tag)[5]) { std::copy_n(tag, 4, out); }

// KSDATAFORMAT_SUBTYPE_PCM as it is stored in the file.
constexpr std::array<std::uint8_t, 16> pcm_subformat{0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00,
                                                     0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};

// The first four bytes are the RIFF size and the last four the data size. data_bytes must be at
// most 4,294,967,235, or adding 60 would wrap; state_sizes clamps it before calling.
std::array<std::uint8_t, 8> size_fields(std::uint32_t data_bytes) {
    std::array<std::uint8_t, 8> out{};
    put_u32(out.data(), static_cast<std::uint32_t>(data_bytes + riff_overhead));
    put_u32(out.data() + 4, data_bytes);
    return out;
}

} // namespace

std::array<std::uint8_t, header_size> header_bytes(std::uint32_t sample_rate, std::uint16_t channels,
                                                   std::uint32_t data_bytes) {
    std::array<std::uint8_t, header_size> h{};
    std::uint8_t* p = h.data();
    const auto riff = size_fields(data_bytes);
    put_tag(p + 0, "RIFF");
    std::copy_n(riff.data(), 4, p + 4);
    put_tag(p + 8, "WAVE");
    put_tag(p + 12, "fmt ");
    // The chunk size counts what follows it up to the "data" tag, offsets 20 to 59: 16 basic
    // bytes, the 2-byte extension size and the 22-byte extension.
    put_u32(p + 16, 40);
    put_u16(p + 20, 0xFFFE);
    put_u16(p + 22, channels);
    put_u32(p + 24, sample_rate);
    // Multiplied in 64 bits and then cut to the field's 32. For 48000 Hz stereo it is 48000 * 2 *
    // 3 = 288000 bytes per second.
    put_u32(p + 28, static_cast<std::uint32_t>(std::uint64_t{sample_rate} * channels * 3));
    put_u16(p + 32, static_cast<std::uint16_t>(channels * 3));
    put_u16(p + 34, 24);
    put_u16(p + 36, 22);
    put_u16(p + 38, 24);
    // One low bit is set per channel, up to 18: 2 channels give 0x3, 20 channels give 0x3FFFF.
    const unsigned mask_bits = std::min<unsigned>(channels, 18);
    put_u32(p + 40, static_cast<std::uint32_t>((std::uint64_t{1} << mask_bits) - 1));
    std::copy(pcm_subformat.begin(), pcm_subformat.end(), p + 44);
    put_tag(p + 60, "data");
    std::copy_n(riff.data() + 4, 4, p + 64);
    return h;
}

// Dividing and multiplying back drops a partial frame: for stereo, 4,294,967,235 / 6 * 6 =
// 4,294,967,232. Zero channels give 0 instead of a division by zero.
std::uint64_t largest_data_bytes(std::uint16_t channels) {
    const std::uint64_t frame = std::uint64_t{channels} * 3;
    const std::uint64_t room = std::numeric_limits<std::uint32_t>::max() - riff_overhead;
    return frame == 0 ? 0 : room / frame * frame;
}

WavWriter::WavWriter(write::BufferedFile file, std::filesystem::path path, std::uint32_t sample_rate,
                     std::uint16_t channels)
    : file_(std::move(file)), path_(std::move(path)), sample_rate_(sample_rate), channels_(channels) {}

std::expected<WavWriter, AudioError> WavWriter::create(const std::filesystem::path& path,
                                                       std::uint32_t sample_rate, std::uint16_t channels, write::OnExisting existing) {
    if (sample_rate == 0 || channels == 0) {
        return std::unexpected(AudioError::write(path, "sample rate and channel count must be non-zero"));
    }
    auto created = write::create_buffered(path, existing);
    if (!created) return std::unexpected(std::move(created.error()));
    WavWriter writer(std::move(created->file), std::move(created->path), sample_rate, channels);
    // The header goes in first so that samples start at byte 68; later only the size fields are
    // rewritten in place.
    if (auto written = writer.file_.write(header_bytes(sample_rate, channels, 0)); !written) {
        return std::unexpected(AudioError::write(writer.path_, written.error().text()));
    }
    return writer;
}

WavWriter::~WavWriter() {
    // After finalize or a move the file is no longer open here, so the sizes are not patched a
    // second time.
    if (file_.is_open()) (void)patch_sizes();
}

std::expected<void, AudioError> WavWriter::write_interleaved(std::span<const float> samples) {
    if (samples.size() % channels_ != 0) {
        return std::unexpected(AudioError::write(path_, "sample count is not divisible by the channel count"));
    }
    scratch_.resize(samples.size() * 3);
    std::uint8_t* out = scratch_.data();
    for (const float sample : samples) {
        // The unsigned cast keeps the two's complement bits, so the low three bytes are the signed
        // 24-bit sample.
        const auto v = static_cast<std::uint32_t>(to_pcm24(sample));
        out[0] = static_cast<std::uint8_t>(v);
        out[1] = static_cast<std::uint8_t>(v >> 8);
        out[2] = static_cast<std::uint8_t>(v >> 16);
        out += 3;
    }
    if (auto written = file_.write(scratch_); !written) {
        return std::unexpected(AudioError::write(path_, written.error().text()));
    }
    // Counted only after the write succeeded, so the sizes don't include a chunk that failed.
    data_bytes_ += scratch_.size();
    // The threshold is one second of audio in bytes, 288000 for 48000 Hz stereo. The product is
    // taken in 64 bits so that high rates and channel counts don't wrap.
    if (data_bytes_ - stated_bytes_ >= std::uint64_t{sample_rate_} * channels_ * 3) {
        if (auto stated = state_sizes(); !stated) return std::unexpected(AudioError::write(path_, stated.error().text()));
    }
    return {};
}

std::expected<void, IoError> WavWriter::state_sizes() {
    const auto data = static_cast<std::uint32_t>(std::min(data_bytes_, largest_data_bytes(channels_)));
    const auto fields = size_fields(data);
    // write_at flushes buffered samples first, so they are handed to the system before a size that
    // counts them.
    auto patched = file_.write_at(4, std::span(fields).first(4));
    if (patched) patched = file_.write_at(64, std::span(fields).last(4));
    // Set to the full count, not the clamped one. Otherwise, past the limit, the difference would
    // stay above the threshold and each further write would patch the header.
    if (patched) stated_bytes_ = data_bytes_;
    return patched;
}

// States the bytes written so far, or the largest whole number of frames that 32-bit sizes can
// state when more was written; sizes are never wrapped.
std::expected<void, IoError> WavWriter::patch_sizes() {
    auto patched = state_sizes();
    auto closed = file_.close(); // closed in every case
    // The patch error comes first, as it is the earlier one; the result of closing counts only
    // when patching worked.
    return patched ? closed : patched;
}

std::expected<void, AudioError> WavWriter::finalize() && {
    const bool too_long = data_bytes_ > largest_data_bytes(channels_);
    if (auto patched = patch_sizes(); !patched) {
        return std::unexpected(AudioError::write(path_, patched.error().text()));
    }
    // Checked after patching, so a refused take is still closed with a header that states what
    // fits. An I/O error is reported in preference to the length.
    if (too_long) {
        return std::unexpected(AudioError::write(path_, "WAV files stop at 4 GB. Use FLAC for a longer take."));
    }
    return {};
}

} // namespace vantorell_audio::wav
