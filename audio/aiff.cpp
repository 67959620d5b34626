/*
 * Writes floating-point audio as 24-bit AIFF and keeps the file readable while the take is still
 * running. A header for zero frames goes out first to hold its 54 bytes, converted samples are
 * appended behind it, and the header is then written over in place as the frame count grows. That
 * count, clamped to what the 32-bit size fields can hold, drives each rewrite. Finalizing and
 * dropping an open writer share one rewrite-and-close step, so nothing can be written after
 * finalize.
 */
#include "audio/aiff.h"

#include <algorithm>
#include <bit>
#include <limits>

#include "audio/pcm24.h"

namespace vantorell_audio::aiff {
namespace {

using vantorell_base::IoError;

// Held in 64 bits so that sums near the limit can be compared before they are narrowed.
constexpr std::uint64_t u32_max = std::numeric_limits<std::uint32_t>::max();
constexpr std::uint64_t form_overhead = header_size - 8;    // FORM size = data + 46
constexpr std::uint64_t ssnd_overhead = 8;                  // SSND size = data + 8 (offset, block size)

void put_u16(std::uint8_t* out, std::uint16_t v) {
    out[0] = static_cast<std::uint8_t>(v >> 8);
    out[1] = static_cast<std::uint8_t>(v);
}

void put_u32(std::uint8_t* out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
}

// The array of five makes a tag that is not four characters long a compile error; the terminator
// is not copied.
void put_tag(std::uint8_t* out, const char (&tag)[5]) { std::copy_n(tag, 4, out); }

std::uint32_t saturate_u32(std::uint64_t v) { return static_cast<std::uint32_t>(std::min(v, u32_max)); }

} // namespace

std::array<std::uint8_t, 10> extended_rate(std::uint32_t sample_rate) {
    std::array<std::uint8_t, 10> out{};
    // Zero has no top bit, and the shift below would then be by 64, which is undefined.
    if (sample_rate == 0) return out;
    const int top_bit = std::bit_width(sample_rate) - 1;
    put_u16(out.data(), static_cast<std::uint16_t>(16383 + top_bit));
    // The format stores the leading 1 explicitly, so the top bit must land on bit 63. For 44100
    // (0xAC44) top_bit is 15: the exponent is 16398 (0x400E) and the shift by 48 gives AC 44 and
    // six zero bytes.
    const std::uint64_t mantissa = std::uint64_t{sample_rate} << (63 - top_bit);
    for (int i = 0; i < 8; ++i) out[2 + i] = static_cast<std::uint8_t>(mantissa >> (56 - 8 * i));
    return out;
}

std::array<std::uint8_t, header_size> header_bytes(std::uint16_t channels, std::uint32_t frames,
                                                   std::uint32_t sample_rate, std::uint64_t data_bytes) {
    std::array<std::uint8_t, header_size> h{};
    std::uint8_t* p = h.data();
    put_tag(p + 0, "FORM");
    put_u32(p + 4, saturate_u32(data_bytes + form_overhead));
    put_tag(p + 8, "AIFF");
    put_tag(p + 12, "COMM");
    // The COMM body is 2 bytes of channels, 4 of frames, 2 of sample width and 10 of rate.
    put_u32(p + 16, 18);
    put_u16(p + 20, channels);
    put_u32(p + 22, frames);
    put_u16(p + 26, 24);
    const auto rate = extended_rate(sample_rate);
    std::copy(rate.begin(), rate.end(), p + 28);
    put_tag(p + 38, "SSND");
    put_u32(p + 42, saturate_u32(data_bytes + ssnd_overhead));
    put_u32(p + 46, 0);
    put_u32(p + 50, 0);
    return h;
}

std::uint64_t largest_frames(std::uint16_t channels) {
    const std::uint64_t frame = std::uint64_t{channels} * 3;
    if (frame == 0) return 0;
    return std::min(u32_max, (u32_max - form_overhead) / frame);
}

AiffWriter::AiffWriter(write::BufferedFile file, std::filesystem::path path, std::uint32_t sample_rate,
                       std::uint16_t channels)
    : file_(std::move(file)), path_(std::move(path)), sample_rate_(sample_rate), channels_(channels) {}

std::expected<AiffWriter, AudioError> AiffWriter::create(const std::filesystem::path& path,
                                                         std::uint32_t sample_rate, std::uint16_t channels, write::OnExisting existing) {
    auto created = write::create_buffered(path, existing);
    if (!created) return std::unexpected(std::move(created.error()));
    AiffWriter writer(std::move(created->file), std::move(created->path), sample_rate, channels);
    // Samples are appended from byte 54 on, so the header's place must be taken before the first
    // of them.
    if (auto written = writer.file_.write(header_bytes(channels, 0, sample_rate, 0)); !written) {
        return std::unexpected(AudioError::write(writer.path_, written.error().text()));
    }
    return writer;
}

AiffWriter::~AiffWriter() {
    // After finalize the file is closed and this does nothing.
    if (file_.is_open()) (void)rewrite_header(std::min(frames_, largest_frames(channels_)));
}

std::expected<void, AudioError> AiffWriter::write_interleaved(std::span<const float> samples) {
    // The zero test comes first because the remainder would otherwise divide by zero.
    if (channels_ == 0 || samples.size() % channels_ != 0) {
        return std::unexpected(AudioError::write(path_, "sample count is not divisible by the channel count"));
    }
    scratch_.resize(samples.size() * 3);
    std::uint8_t* out = scratch_.data();
    for (const float sample : samples) {
        // Unsigned, so the shifts pick out the two's complement bytes: -8388607 is 0xFF800001 and
        // is stored as 80 00 01.
        const auto v = static_cast<std::uint32_t>(to_pcm24(sample));
        out[0] = static_cast<std::uint8_t>(v >> 16);
        out[1] = static_cast<std::uint8_t>(v >> 8);
        out[2] = static_cast<std::uint8_t>(v);
        out += 3;
    }
    if (auto written = file_.write(scratch_); !written) {
        return std::unexpected(AudioError::write(path_, written.error().text()));
    }
    // Counted only once the write has succeeded, so the header does not claim samples from a
    // failed call.
    frames_ += samples.size() / channels_;
    if (frames_ - stated_frames_ >= sample_rate_) {
        if (auto stated = state_header(std::min(frames_, largest_frames(channels_))); !stated) {
            return std::unexpected(AudioError::write(path_, stated.error().text()));
        }
        // Takes the true count, not the clamped one: past the limit the difference would otherwise
        // stay large and every call would rewrite the header.
        stated_frames_ = frames_;
    }
    return {};
}

// Flushes, writes the header for `frames` over the one at the start and closes the file (in
// every case).
std::expected<void, IoError> AiffWriter::state_header(std::uint64_t frames) {
    // Callers clamp `frames` to largest_frames, so the narrowing below loses nothing.
    const std::uint64_t data_bytes = frames * channels_ * 3;
    return file_.write_at(0, header_bytes(channels_, static_cast<std::uint32_t>(frames), sample_rate_, data_bytes));
}

std::expected<void, IoError> AiffWriter::rewrite_header(std::uint64_t frames) {
    auto written = state_header(frames);
    // Closes even if the header could not be written; the header's error is then the one reported.
    auto closed = file_.close();
    return written ? closed : written;
}

std::expected<void, AudioError> AiffWriter::finalize() && {
    const std::uint64_t limit = largest_frames(channels_);
    const bool too_long = frames_ > limit;
    // Past the limit the header states the largest whole number of frames that fits, so the part
    // that was written stays readable.
    if (auto rewritten = rewrite_header(std::min(frames_, limit)); !rewritten) {
        return std::unexpected(AudioError::write(path_, rewritten.error().text()));
    }
    if (too_long) {
        return std::unexpected(AudioError::write(path_, "AIFF files stop at 4 GB. Use FLAC for a longer take."));
    }
    return {};
}

} // namespace vantorell_audio::aiff
