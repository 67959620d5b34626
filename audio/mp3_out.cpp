/*
 * Streams a decoded source through LAME into a new MP3 file and then puts that file in place.
 * encode_into reads a chunk, splits out left and right, resamples them if LAME does not take the
 * rate, and appends 16-bit samples to the Encoder, which passes whole blocks to LAME and writes
 * the bytes it returns. At the end the stages must be drained in the order of the data:
 * resamplers, pending samples, LAME, file. encode_mp3 wraps this with folder creation, the
 * temporary file and the first and last progress reports.
 */
#include "audio/mp3_out.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdarg>
#include <memory>
#include <span>
#include <vector>

#include <fmt/format.h>
#include <lame/lame.h>

#include "audio/decode.h"
#include "audio/resample.h"
#include "audio/write.h"
#include "base/file.h"

namespace vantorell_audio::mp3_out {
namespace {

// One MPEG audio frame of samples per channel: chunks are read and encoded in this size, so memory
// stays constant for sets of any length.
constexpr std::size_t block = 1152;
// The same size that encode_slice reserves for one full block: 1152 + 288 + 7200 = 8640.
constexpr std::size_t flush_buffer_size = 8640;
// A rate is kept only on an exact match, so 44099 is converted although 44100 is listed.
constexpr std::array<std::uint32_t, 9> lame_rates{8000, 11025, 12000, 16000, 22050, 24000, 32000, 44100, 48000};
constexpr std::uint32_t fallback_rate = 48000;

// For codes from the setters and lame_init_params. Encoding calls have their own table in
// encode_reason, because the same number differs in meaning: -1 is a general error here but a too
// small output buffer there.
std::string config_reason(int code) {
    switch (code) {
    case -1: return "error";
    case -10: return "alloc failure";
    case -11: return "bad bitrate";
    case -12: return "bad sample frequency";
    case -13: return "internal error";
    default: return fmt::format("error code={}", code);
    }
}

std::string encode_reason(int code) {
    switch (code) {
    case -1: return "output buffer is insufficient for encoder output";
    case -2: return "alloc failure";
    case -3: return "attempt to use uninitialized encoder";
    case -4: return "psycho acoustic problems";
    default: return fmt::format("error code={}", code);
    }
}

AudioError write_err(const std::filesystem::path& destination, int code) {
    return AudioError::write(destination, encode_reason(code));
}

// 16-bit samples for LAME: clamped, scaled in single precision and truncated toward zero.
std::int16_t to_i16(float sample) {
    // Clamping leaves NaN as it is, and converting NaN to an integer is undefined, so it becomes
    // silence first.
    if (std::isnan(sample)) return 0;
    const float clamped = std::clamp(sample, -1.0f, 1.0f);
    // The scale is symmetric: -1.0 gives -32767, never -32768, and 0.5 gives 16383.5, cut to
    // 16383.
    return static_cast<std::int16_t>(clamped * 32767.0f);
}

// Adds behind the samples still waiting from earlier chunks, so the order of the signal is kept.
void append_i16(std::vector<std::int16_t>& out, std::span<const float> samples) {
    const std::size_t start = out.size();
    out.resize(start + samples.size());
    std::transform(samples.begin(), samples.end(), out.begin() + static_cast<std::ptrdiff_t>(start), to_i16);
}

// LAME prints to the console unless told otherwise; the program's console is not its to use.
void quiet(const char*, va_list) {}

// Closes LAME on each way out of encode_into, early error returns included.
struct LameDeleter {
    void operator()(lame_global_flags* lame) const { lame_close(lame); }
};
using Lame = std::unique_ptr<lame_global_flags, LameDeleter>;

// Collects samples per channel and writes them as MP3. The caller appends to left and right, calls
// flush_blocks(false) as often as it likes, then flush_blocks(true), flush and close, in that
// order. The LAME handle is borrowed and the destination is held by reference, so both must
// outlive this object.
class Encoder {
public:
    Encoder(lame_global_flags* lame, write::BufferedFile file, const std::filesystem::path& destination)
        : lame_(lame), file_(std::move(file)), destination_(destination) {}

    // Samples not yet encoded. Both channels must grow by the same amount, for a mono source too,
    // since LAME is given one count for the pair.
    std::vector<std::int16_t> left;
    std::vector<std::int16_t> right;

    // Encodes every whole block pending, and with `final` the rest as well.
    std::expected<void, AudioError> flush_blocks(bool final) {
        std::size_t done = 0;
        // With 3000 samples pending, two blocks (2304) are encoded and 696 wait for the next call.
        while (left.size() - done >= block && right.size() - done >= block) {
            auto encoded = encode_slice(std::span(left).subspan(done, block), std::span(right).subspan(done, block));
            if (!encoded) return encoded;
            done += block;
        }
        // Erasing once after the loop moves the remainder down a single time instead of once per
        // block.
        left.erase(left.begin(), left.begin() + static_cast<std::ptrdiff_t>(done));
        right.erase(right.begin(), right.begin() + static_cast<std::ptrdiff_t>(done));
        if (final && !left.empty()) {
            // The shorter channel sets the count, so neither span is read past its end.
            const std::size_t count = std::min(left.size(), right.size());
            if (count != 0) {
                auto encoded = encode_slice(std::span(left).first(count), std::span(right).first(count));
                if (!encoded) return encoded;
            }
            left.clear();
            right.clear();
        }
        return {};
    }

    // Drains the encoder: everything it still holds, down to the last sample, becomes frames.
    std::expected<void, AudioError> flush() {
        std::array<unsigned char, flush_buffer_size> out;
        // The result is a byte count when it is not negative.
        const int code = lame_encode_flush(lame_, out.data(), static_cast<int>(out.size()));
        if (code < 0) return std::unexpected(write_err(destination_, code));
        return write_out({out.data(), static_cast<std::size_t>(code)});
    }

    std::expected<void, AudioError> close() {
        // Closing explicitly lets a failure be returned while the replacement is still
        // uncommitted.
        if (auto closed = file_.close(); !closed) {
            return std::unexpected(AudioError::write(destination_, closed.error().text()));
        }
        return {};
    }

private:
    std::expected<void, AudioError> encode_slice(std::span<const std::int16_t> l, std::span<const std::int16_t> r) {
        const std::size_t count = std::min(l.size(), r.size());
        // LAME's worst case: 1.25 bytes per sample plus 7200.
        output_.resize(count + (count + 3) / 4 + 7200);
        // Zero is a normal result: LAME may take the samples in and hand out their bytes on a
        // later call or on flush.
        const int code = lame_encode_buffer(lame_, l.data(), r.data(), static_cast<int>(count), output_.data(),
                                            static_cast<int>(output_.size()));
        if (code < 0) return std::unexpected(AudioError::message(encode_reason(code)));
        return write_out({output_.data(), static_cast<std::size_t>(code)});
    }

    std::expected<void, AudioError> write_out(std::span<const std::uint8_t> bytes) {
        if (auto written = file_.write(bytes); !written) {
            return std::unexpected(AudioError::write(destination_, written.error().text()));
        }
        return {};
    }

    lame_global_flags* lame_;
    write::BufferedFile file_;
    const std::filesystem::path& destination_;
    std::vector<unsigned char> output_;
};

// Encodes into `file`, a fresh file that messages name as `destination`.
std::expected<void, AudioError> encode_into(const std::filesystem::path& source, const std::filesystem::path& file,
                                            const std::filesystem::path& destination, const Progress& progress) {
    // The source is opened first, so one that cannot be read fails before LAME starts or a file is
    // created.
    auto reader = decode::Reader::open(source);
    if (!reader) return std::unexpected(std::move(reader.error()));
    const std::uint32_t source_rate = reader->sample_rate;
    const bool converted = std::find(lame_rates.begin(), lame_rates.end(), source_rate) == lame_rates.end();
    const std::uint32_t rate = converted ? fallback_rate : source_rate;

    Lame lame(lame_init());
    if (!lame) return std::unexpected(AudioError::write(destination, "LAME could not start"));
    lame_set_errorf(lame.get(), quiet);
    lame_set_debugf(lame.get(), quiet);
    lame_set_msgf(lame.get(), quiet);
    // The braces evaluate the setters from left to right, and all four have run before the first
    // code is checked. Quality 0 is LAME's slowest and best setting.
    for (const int code : {lame_set_num_channels(lame.get(), 2), lame_set_in_samplerate(lame.get(), static_cast<int>(rate)),
                           lame_set_brate(lame.get(), 320), lame_set_quality(lame.get(), 0)}) {
        if (code < 0) return std::unexpected(AudioError::write(destination, config_reason(code)));
    }
    // Has to follow the setters, whose values it checks and applies, and come before the first
    // encode call.
    if (const int code = lame_init_params(lame.get()); code < 0) {
        return std::unexpected(AudioError::write(destination, config_reason(code)));
    }

    auto created = write::create_buffered(file);
    if (!created) {
        // The error from creating the file would name the temporary path, which means nothing to
        // the user; only its cause is taken and reported under the destination.
        const auto* open = created.error().get<AudioError::Open>();
        return std::unexpected(AudioError::write(destination, open != nullptr ? open->source.text() : created.error().text()));
    }
    Encoder encoder(lame.get(), std::move(created->file), destination);

    // Each channel needs its own resampler, because samples may be held back between process calls
    // until finish. Both are created even when the rate is kept, but are then left unused.
    auto left_resampler = resample::Resampler::create(source_rate, rate);
    auto right_resampler = resample::Resampler::create(source_rate, rate);
    if (!left_resampler) return std::unexpected(std::move(left_resampler.error()));
    if (!right_resampler) return std::unexpected(std::move(right_resampler.error()));

    std::vector<float> left, right;
    // Set here as well as in the loop, so that the finishing step has a value even if the source
    // yields no chunk.
    bool mono = reader->channels < 2;
    // Thousandths of the source read, told when they change.
    const std::uint64_t total = reader->frames.value_or(0);
    std::uint64_t read = 0;
    std::uint64_t told = 0;
    for (;;) {
        // The reader frames each chunk by the channel count it had when the call began.
        const std::size_t width = std::max<std::size_t>(reader->channels, 1);
        auto chunk = reader->read_chunk(block);
        if (!chunk) return std::unexpected(std::move(chunk.error()));
        // An empty optional marks the end of the source; a read error has already returned above.
        if (!*chunk) break;
        const std::vector<float>& samples = **chunk;
        mono = width < 2;
        const std::size_t frames = samples.size() / width;
        read += frames;
        if (progress && total != 0) {
            // 1 is told once the copy is in place.
            const std::uint64_t now = std::min<std::uint64_t>(std::min(read, total) * 1000 / total, 999);
            // In a source of 1323000 frames, a first chunk of 1152 gives 1152000 / 1323000 = 0,
            // which encode_mp3 has already told, so nothing is sent. At 2304 frames the result is
            // 1, told as 0.001. Capping read at total keeps a length stated too low from passing
            // the end.
            if (now > told) {
                told = now;
                progress(static_cast<float>(static_cast<double>(now) / 1000.0));
            }
        }
        left.resize(frames);
        right.resize(mono ? 0 : frames);
        // With six channels, frame 2 starts at sample 12: left takes 12, right takes 13, and 14 to
        // 17 are skipped.
        for (std::size_t f = 0; f < frames; ++f) {
            left[f] = samples[f * width];
            if (!mono) right[f] = samples[f * width + 1];
        }
        if (converted) {
            auto converted_left = left_resampler->process(left);
            if (!converted_left) return std::unexpected(std::move(converted_left.error()));
            left = std::move(*converted_left);
            if (!mono) {
                auto converted_right = right_resampler->process(right);
                if (!converted_right) return std::unexpected(std::move(converted_right.error()));
                right = std::move(*converted_right);
            }
        }
        append_i16(encoder.left, left);
        // Mono is doubled only after resampling, so the conversion runs once and both channels are
        // identical.
        append_i16(encoder.right, mono ? left : right);
        if (auto flushed = encoder.flush_blocks(false); !flushed) return flushed;
    }
    // What the resamplers still hold follows the last chunk, so it must be appended before the
    // final flush_blocks.
    if (converted) {
        auto left_rest = left_resampler->finish();
        if (!left_rest) return std::unexpected(std::move(left_rest.error()));
        append_i16(encoder.left, *left_rest);
        if (mono) {
            append_i16(encoder.right, *left_rest);
        } else {
            auto right_rest = right_resampler->finish();
            if (!right_rest) return std::unexpected(std::move(right_rest.error()));
            append_i16(encoder.right, *right_rest);
        }
    }
    // First the last partial block goes into LAME, then LAME gives up what it holds, then the file
    // is closed. Any other order would lose the end of the signal.
    if (auto flushed = encoder.flush_blocks(true); !flushed) return flushed;
    if (auto flushed = encoder.flush(); !flushed) return flushed;
    return encoder.close();
}

} // namespace

std::expected<void, AudioError> encode_mp3(const std::filesystem::path& source,
                                           const std::filesystem::path& destination, const Progress& progress) {
    // Folder, temporary file and commit errors are all reported under the destination the caller
    // gave.
    const auto failed = [&](const vantorell_base::IoError& error) {
        return std::unexpected(AudioError::write(destination, error.text()));
    };
    // The step is under way before the source is opened: its failure is the copy's.
    if (progress) progress(0.0f);
    const std::filesystem::path target = vantorell_base::replacement_target(destination);
    // A bare name such as "set.mp3" has no parent path, so there is no folder to create.
    if (const std::filesystem::path folder = target.parent_path(); !folder.empty()) {
        std::error_code error;
        std::filesystem::create_directories(folder, error);
        if (error) return failed(vantorell_base::IoError::from_errno(error.value()));
    }
    // A partial MP3 would pass for a finished copy: encode beside the destination and put the
    // file in place only once it is complete.
    auto replacement = vantorell_base::Replacement::begin(destination);
    if (!replacement) return failed(replacement.error());
    // Returning here skips the commit, so the destination is not replaced.
    if (auto encoded = encode_into(source, replacement->path(), destination, progress); !encoded) return encoded;
    if (auto committed = replacement->commit(); !committed) return failed(committed.error());
    // Told only after the commit has succeeded, so a caller that sees 1 can rely on the copy being
    // in place.
    if (progress) progress(1.0f);
    return {};
}

} // namespace vantorell_audio::mp3_out
