#include "loudness/level.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <system_error>

#include <fmt/format.h>

#include "audio/decode.h"
#include "audio/format.h"
#include "audio/write.h"
#include "base/error.h"
#include "base/file.h"
#include "base/numeric.h"

#if defined(__SSE__) || defined(__x86_64__)
#include <xmmintrin.h>
#endif

namespace vantorell_loudness::level {

namespace {

// The power of -70 LUFS: the absolute gate of the integrated loudness.
constexpr double absolute_gate = 1.1724653045822981e-7;

// Turns on flush-to-zero and denormals-are-zero for the current thread while it lives, then
// restores the caller's setting. The K-weighting filters ring down into subnormal numbers after
// the music stops, which would otherwise make silence many times slower to meter; values that
// small are far below any loudness floor, so the figures stay the same.
class FlushDenormals {
public:
#if defined(__SSE__) || defined(__x86_64__)
    FlushDenormals() : saved_(_mm_getcsr()) { _mm_setcsr(saved_ | 0x8040u); }
    ~FlushDenormals() { _mm_setcsr(saved_); }

private:
    unsigned saved_;
#else
    FlushDenormals() = default;
#endif
public:
    FlushDenormals(const FlushDenormals&) = delete;
    FlushDenormals& operator=(const FlushDenormals&) = delete;
};

double finite_or_zero(float x) { return std::isfinite(x) ? static_cast<double>(x) : 0.0; }

double mean(std::span<const double> values) {
    double sum = 0;
    for (double v : values) sum += v;
    return sum / static_cast<double>(values.size());
}

} // namespace

double loudness_of(double power) {
    return power > 1e-20 ? 10.0 * std::log10(power) - 0.691 : -200.0;
}

// ---- Meter ----

Meter::Meter(std::uint32_t sample_rate, std::uint16_t channels)
    : channels_(std::max<std::size_t>(channels, 1)),
      block_len_(std::max<std::size_t>(sample_rate / 10, 1)) {
    filters_.reserve(channels_);
    for (std::size_t c = 0; c < channels_; ++c) {
        auto [shelf, high_pass] = filter::k_weight(static_cast<double>(sample_rate));
        filters_.push_back({shelf, high_pass, filter::channel_weight(c)});
    }
}

void Meter::push(std::span<const float> samples) {
    FlushDenormals flush;
    const std::size_t frames = samples.size() / channels_;
    const float* in = samples.data();
    Channel* filters = filters_.data();
    for (std::size_t f = 0; f < frames; ++f) {
        double frame_sum = 0;
        for (std::size_t c = 0; c < channels_; ++c) {
            Channel& ch = filters[c];
            const double y = ch.high_pass.process(ch.shelf.process(finite_or_zero(in[c])));
            frame_sum += ch.weight * y * y;
        }
        in += channels_;
        sum_ += frame_sum;
        if (++filled_ == block_len_) {
            blocks_.push_back(sum_ / static_cast<double>(filled_));
            sum_ = 0;
            filled_ = 0;
        }
    }
}

std::vector<double> Meter::finish() && {
    if (filled_ > block_len_ / 2) blocks_.push_back(sum_ / static_cast<double>(filled_));
    filled_ = 0;
    sum_ = 0;
    return std::move(blocks_);
}

// ---- Measures ----

double gated_integrated(std::span<const double> blocks) {
    const std::size_t n = blocks.size();
    if (n == 0) return -200.0;
    if (n < 4) return loudness_of(mean(blocks));

    std::vector<double> kept;
    kept.reserve(n - 3);
    for (std::size_t i = 0; i + 3 < n; ++i) {
        const double window = (blocks[i] + blocks[i + 1] + blocks[i + 2] + blocks[i + 3]) * 0.25;
        if (window >= absolute_gate) kept.push_back(window);
    }
    if (kept.empty()) return -70.0;

    const double threshold = std::pow(10.0, (loudness_of(mean(kept)) - 10.0 + 0.691) / 10.0);
    const double loudest = *std::max_element(kept.begin(), kept.end());
    double sum = 0;
    std::size_t count = 0;
    for (double window : kept) {
        if (window >= threshold || window == loudest) {
            sum += window;
            ++count;
        }
    }
    return loudness_of(sum / static_cast<double>(count));
}

std::vector<float> short_term(std::span<const double> blocks) {
    const std::size_t n = blocks.size();
    std::vector<float> curve(n);
    for (std::size_t i = 0; i < n; ++i) {
        const std::size_t first = i >= 15 ? i - 15 : 0;
        const std::size_t end = std::min(i + 15, n);
        curve[i] = end - first < 4
                       ? -200.0f
                       : static_cast<float>(loudness_of(mean(blocks.subspan(first, end - first))));
    }
    return curve;
}

float loudness_range(std::span<const float> short_term) {
    std::vector<float> values;
    values.reserve(short_term.size());
    for (float v : short_term) {
        if (std::isfinite(v) && v > -45.0f) values.push_back(v);
    }
    const std::size_t n = values.size();
    if (n < 4) return 0.0f;
    std::stable_sort(values.begin(), values.end());
    const auto count = static_cast<float>(n);
    const auto lo = vantorell_base::saturating_cast<std::size_t>(0.1f * count);
    const auto hi = std::min(vantorell_base::saturating_cast<std::size_t>(0.95f * count), n - 1);
    const float range = values[hi] - values[lo];
    return range > 0.0f ? range : 0.0f;
}

// ---- Gain plan ----

std::vector<float> plan_gains(std::span<const double> blocks, const LevelParams& params) {
    const std::vector<float> curve = short_term(blocks);
    std::vector<float> wanted(curve.size());
    for (std::size_t i = 0; i < curve.size(); ++i) {
        // max then min rather than std::clamp: defined whatever the bounds are.
        wanted[i] = curve[i] < -50.0f
                        ? 0.0f
                        : std::min(std::max(params.target_lufs - curve[i], -params.max_cut), params.max_boost);
    }

    // A time constant of 50 ms or less (or not a number) counts as 50 ms: one step per 100 ms block.
    const float tau = params.tau > 0.05f ? params.tau : 0.05f;
    const float a = std::exp(-0.1f / tau);

    // Start from the first real wish, so a quiet opening is not faded in from 0 dB.
    float state = 0.0f;
    for (float w : wanted) {
        if (w != 0.0f) {
            state = w;
            break;
        }
    }
    std::vector<float> gains(wanted.size());
    for (std::size_t i = 0; i < wanted.size(); ++i) {
        state = state + (1.0f - a) * (wanted[i] - state);
        gains[i] = std::pow(10.0f, state / 20.0f);
    }
    return gains;
}

// ---- Limiter ----

Limiter::Limiter(std::uint32_t sample_rate, std::uint16_t channels, float ceiling_dbtp)
    : channels_(std::max<std::size_t>(channels, 1)),
      lookahead_(std::max<std::size_t>(vantorell_base::round_to<std::size_t>(0.01f * static_cast<float>(sample_rate)), 8)),
      delay_(lookahead_ * channels_, 0.0f),
      peaks_(lookahead_, 0.0f),
      detector_(channels),
      smoothing_(lookahead_ > TruePeak::taps ? lookahead_ - TruePeak::taps : 1),
      envelope_(smoothing_ * channels_, 1.0f),
      release_(std::exp(-1.0f / (0.05f * static_cast<float>(sample_rate)))),
      ceiling_(std::pow(10.0f, ceiling_dbtp / 20.0f)),
      run_peaks_(lookahead_ + 1, 0.0f),
      tail_max_(lookahead_ + 1, 0.0f) {}

float Limiter::target_for(float loudest) const {
    return loudest < 1e-8f || loudest <= ceiling_ ? 1.0f : ceiling_ / loudest;
}

void Limiter::emit(const float* frame, float loudest, std::vector<float>& out) {
    const float target = target_for(loudest);
    if (!smoothing_started_) {
        // The gain before the stream is taken to be the first frame's own, so that the average
        // of the first frames never exceeds what they allow.
        std::fill(envelope_.begin(), envelope_.end(), target);
        envelope_sum_ = static_cast<double>(target) * static_cast<double>(envelope_.size());
        smoothing_started_ = true;
    }
    // The envelope steps once per output sample: in a stereo stream the second sample of a frame
    // has had one more release step than the first. The gain applied is the envelope's average
    // over the last `smoothing_` frames.
    const double share = 1.0 / static_cast<double>(envelope_.size());
    for (std::size_t c = 0; c < channels_; ++c) {
        gain_ = target < gain_ ? target : target + (gain_ - target) * release_;
        envelope_sum_ += static_cast<double>(gain_) - static_cast<double>(envelope_[envelope_at_]);
        envelope_[envelope_at_] = gain_;
        if (++envelope_at_ == envelope_.size()) {
            // Once per round the sum starts afresh, so that rounding cannot build up.
            envelope_at_ = 0;
            envelope_sum_ = 0.0;
            for (float e : envelope_) envelope_sum_ += static_cast<double>(e);
        }
        const float sample = frame[c] * static_cast<float>(envelope_sum_ * share);
        peak_ = std::max(peak_, std::fabs(sample));
        out.push_back(sample);
    }
}

void Limiter::process_frame(std::span<const float> frame, std::vector<float>& out) {
    const std::size_t channels = channels_;
    const float* x = frame.data();

    // Peak estimate of the new frame: its own samples and the points a true-peak meter reads
    // between the two frames `TruePeak::delay` before it.
    const TruePeak::Reading reading = detector_.push(x);
    const float g = std::max(reading.samples, reading.points * point_margin);

    // The running maximum over the frame leaving now, the frames still waiting and this one: a
    // window of lookahead + 1 frames. Frames are grouped in runs of that length; a window covers
    // the tail of one run (its maxima from each position to its end, taken once the run is
    // complete) and the head of the next (the running maximum of the run being filled).
    const std::size_t span = run_peaks_.size();
    run_max_ = run_at_ == 0 ? g : std::max(run_max_, g);
    run_peaks_[run_at_] = g;
    if (++run_at_ == span) {
        float loudest = 0.0f;
        for (std::size_t i = span; i-- > 0;) {
            loudest = std::max(loudest, run_peaks_[i]);
            tail_max_[i] = loudest;
        }
        run_at_ = 0;
    }

    if (filled_ < lookahead_) {
        std::copy(x, x + channels, delay_.begin() + static_cast<std::ptrdiff_t>(filled_ * channels));
        peaks_[filled_] = g;
        if (++filled_ == lookahead_) pos_ = 0;
        return;
    }

    // The frame leaving now is lookahead frames older than the newest: one run length less one,
    // so its position in its run is the one the next frame will take.
    float* slot = delay_.data() + pos_ * channels;
    emit(slot, std::max(tail_max_[run_at_], run_max_), out);
    std::copy(x, x + channels, slot);
    peaks_[pos_] = g;
    if (++pos_ == lookahead_) pos_ = 0;
}

void Limiter::flush(std::vector<float>& out) {
    const std::size_t n = filled_;
    if (n == 0) return;
    const std::size_t first = n == lookahead_ ? pos_ : 0;
    // The points between the last frames, which the detector completes only with frames that
    // never come: read as silence follows, they belong to the last frame held.
    float& last_peak = peaks_[(first + n - 1) % lookahead_];
    last_peak = std::max(last_peak, detector_.drain() * point_margin);
    // The loudest peak from each held frame to the last one.
    std::vector<float> loudest_after(n);
    float loudest = 0.0f;
    for (std::size_t i = n; i-- > 0;) {
        loudest = std::max(loudest, peaks_[(first + i) % lookahead_]);
        loudest_after[i] = loudest;
    }
    for (std::size_t i = 0; i < n; ++i) {
        emit(delay_.data() + ((first + i) % lookahead_) * channels_, loudest_after[i], out);
    }
    filled_ = 0;
    pos_ = 0;
}

// ---- Levelling a file ----

namespace {

using vantorell_audio::AudioError;

constexpr std::size_t chunk_frames = 8192;
constexpr std::size_t write_batch = 8192;  // samples

const char* const same_file_sentence = "refusing to overwrite the recording; choose a different output path";

// Paths compared as written, component by component: a doubled or trailing separator makes no
// difference.
bool same_as_written(const std::filesystem::path& a, const std::filesystem::path& b) {
    auto ai = a.begin(), bi = b.begin();
    const auto skip_empty = [](auto& it, const auto& end) {
        while (it != end && it->empty()) ++it;
    };
    for (;;) {
        skip_empty(ai, a.end());
        skip_empty(bi, b.end());
        if (ai == a.end() || bi == b.end()) return ai == a.end() && bi == b.end();
        if (ai->native() != bi->native()) return false;
        ++ai;
        ++bi;
    }
}

// True when the output is the input: the same text, or an existing output that is the same file
// (device and inode) reached through another path, a symbolic link or a hard link.
bool is_the_input(const std::filesystem::path& input, const std::filesystem::path& output) {
    if (same_as_written(input, output)) return true;
    std::error_code error;
    return std::filesystem::equivalent(input, output, error) && !error;
}

// Progress of one pass: base + span x (done / total), reported once per whole percent, and only
// when the reader states a total.
class PassProgress {
public:
    PassProgress(const std::function<void(float)>& callback, std::optional<std::uint64_t> total, float base, float span)
        : callback_(callback), total_(total.value_or(0)), base_(base), span_(span) {}

    void report(std::uint64_t done) {
        if (total_ == 0) return;
        const float fraction =
            base_ + span_ * std::min(static_cast<float>(done) / static_cast<float>(total_), 1.0f);
        const int percent = vantorell_base::saturating_cast<int>(std::floor(fraction * 100.0f));
        if (percent == last_percent_) return;
        last_percent_ = percent;
        if (callback_) callback_(fraction);
    }

private:
    const std::function<void(float)>& callback_;
    std::uint64_t total_;
    float base_;
    float span_;
    int last_percent_ = -1;
};

// The output is written to a temporary sibling and renamed over the output path only once it is
// complete; dropped before that, the sibling is removed.
class TemporaryOutput {
public:
    static std::expected<TemporaryOutput, AudioError> begin(const std::filesystem::path& output) {
        const std::filesystem::path target = vantorell_base::replacement_target(output);
        if (const std::filesystem::path folder = target.parent_path(); !folder.empty()) {
            std::error_code error;
            std::filesystem::create_directories(folder, error);
            if (error) return std::unexpected(AudioError::open(folder, vantorell_base::IoError::from_errno(error.value())));
        }
        // Keep the output's extension: the writer picks the format by it.
        const std::string suffix = vantorell_audio::AudioFormat::from_path(output) ? output.extension().native() : "";
        auto replacement = vantorell_base::Replacement::begin(output, {.mode = std::nullopt, .suffix = suffix});
        if (!replacement) return std::unexpected(AudioError::open(output, replacement.error()));
        return TemporaryOutput(output, std::move(*replacement));
    }

    const std::filesystem::path& path() const { return replacement_.path(); }

    // Errors of the writer name the file the user asked for, not the temporary one.
    AudioError named_as_output(AudioError error) const {
        if (const auto* open = error.get<AudioError::Open>(); open && open->path == path()) {
            return AudioError::open(output_, open->source);
        }
        if (const auto* write = error.get<AudioError::Write>(); write && write->path == path()) {
            return AudioError::write(output_, write->reason);
        }
        return error;
    }

    // Gives the finished file the mode of the one it replaces, puts it on disk and renames it
    // over the output (over a link's target: the link stays).
    std::expected<void, AudioError> commit() {
        if (auto committed = replacement_.commit(); !committed) {
            return std::unexpected(AudioError::write(output_, committed.error().text()));
        }
        return {};
    }

private:
    TemporaryOutput(std::filesystem::path output, vantorell_base::Replacement replacement)
        : output_(std::move(output)), replacement_(std::move(replacement)) {}

    std::filesystem::path output_;
    vantorell_base::Replacement replacement_;
};

// The gain of frame `f`: each block's gain holds at its first frame and moves linearly to the
// next block's; after the last block start the last gain holds. Single precision throughout.
float gain_at(std::span<const float> gains, std::uint64_t f, std::size_t block_len) {
    const float p = static_cast<float>(f) / static_cast<float>(block_len);
    const std::size_t k = std::min(vantorell_base::saturating_cast<std::size_t>(std::floor(p)), gains.size() - 1);
    if (k + 1 >= gains.size()) return gains[k];
    return gains[k] + (gains[k + 1] - gains[k]) * (p - static_cast<float>(k));
}

float finite_or_zero_f(float x) { return std::isfinite(x) ? x : 0.0f; }

// The true peak of the output as a true-peak meter reads it: the largest oversampled peak of the
// samples written and of the silence that follows them in a player.
class OutputTruePeak {
public:
    explicit OutputTruePeak(std::uint16_t channels) : meter_(channels), channels_(channels) {}

    void push(std::span<const float> samples) {
        for (std::size_t at = 0; at + channels_ <= samples.size(); at += channels_) {
            peak_ = std::max(peak_, meter_.push(samples.data() + at).peak());
        }
    }

    // Linear.
    float finish() const { return std::max(peak_, meter_.drain()); }

private:
    TruePeak meter_;
    std::size_t channels_;
    float peak_ = 0.0f;
};

} // namespace

std::optional<LoudnessError> check_level_params(const LevelParams& p) {
    using Setting = LoudnessError::Setting;
    const std::pair<Setting, float> settings[] = {{Setting::TargetLufs, p.target_lufs},
                                                  {Setting::MaxBoost, p.max_boost},
                                                  {Setting::MaxCut, p.max_cut},
                                                  {Setting::Tau, p.tau},
                                                  {Setting::TruePeak, p.true_peak}};
    for (const auto& [setting, value] : settings) {
        if (!std::isfinite(value)) return LoudnessError::NotFinite{setting, value};
    }
    // The gain stays between -max_cut and +max_boost dB: with the boost below the negated cut
    // there is no gain left to choose.
    if (p.max_boost < -p.max_cut) return LoudnessError::NoGainRange{p.max_boost, p.max_cut};
    return std::nullopt;
}

std::expected<LevelReport, LoudnessError> level_file_with(const std::filesystem::path& input,
                                                          const std::filesystem::path& output,
                                                          const LevelParams& params,
                                                          const std::function<void(float)>& progress) {
    using vantorell_audio::decode::Reader;
    using vantorell_audio::write::PcmFile;

    // Nothing is opened before these checks.
    if (is_the_input(input, output)) return std::unexpected(LoudnessError::message(same_file_sentence));
    if (auto refused = check_level_params(params)) return std::unexpected(std::move(*refused));

    // Levelling reads the input twice: a pipe or a device would block or give other audio.
    if (struct stat info {}; ::stat(input.c_str(), &info) == 0 && !S_ISREG(info.st_mode)) {
        return std::unexpected(LoudnessError::message(
            fmt::format("{} is not a regular file; levelling reads it twice", vantorell_base::path_text(input))));
    }
    auto reader = Reader::open(input);
    if (!reader) return std::unexpected(std::move(reader.error()));
    const std::uint32_t rate = reader->sample_rate;
    const std::uint16_t channels = reader->channels;
    if (rate < 1000 || channels < 1 || channels > 16) {
        return std::unexpected(LoudnessError::message(fmt::format("cannot level {} channels at {} Hz", channels, rate)));
    }
    if (params.tau <= 0.0f) {
        return std::unexpected(LoudnessError::message("the leveling time constant has to be positive"));
    }

    // First pass: meter the input.
    Meter input_meter(rate, channels);
    {
        PassProgress pass(progress, reader->frames, 0.0f, 0.45f);
        std::uint64_t done = 0;
        for (;;) {
            auto chunk = reader->read_chunk(chunk_frames);
            if (!chunk) return std::unexpected(std::move(chunk.error()));
            if (!*chunk) break;
            input_meter.push(**chunk);
            done += (*chunk)->size() / channels;
            pass.report(done);
        }
    }
    const std::size_t block_len = input_meter.block_len();
    const std::vector<double> input_blocks = std::move(input_meter).finish();
    const std::vector<float> gains = plan_gains(input_blocks, params);
    const std::vector<float> input_curve = short_term(input_blocks);
    LevelReport report;
    report.lufs_in = static_cast<float>(gated_integrated(input_blocks));
    report.range_in = loudness_range(input_curve);
    report.sample_rate = rate;
    report.channels = channels;

    // Second pass: apply the gains, limit, meter and write.
    reader = Reader::open(input);
    if (!reader) return std::unexpected(std::move(reader.error()));
    Limiter limiter(rate, channels, params.true_peak);
    Meter output_meter(rate, channels);
    OutputTruePeak output_peak(channels);
    auto temporary = TemporaryOutput::begin(output);
    if (!temporary) return std::unexpected(std::move(temporary.error()));
    auto file = PcmFile::create(temporary->path(), rate, channels);
    if (!file) return std::unexpected(temporary->named_as_output(std::move(file.error())));

    std::vector<float> frame(channels);
    std::vector<float> out;
    out.reserve(2 * chunk_frames * channels);
    const auto write_out = [&]() -> std::expected<void, AudioError> {
        output_meter.push(out);
        output_peak.push(out);
        auto written = file->write_interleaved(out);
        out.clear();
        if (!written) return std::unexpected(temporary->named_as_output(std::move(written.error())));
        return {};
    };
    {
        PassProgress pass(progress, reader->frames, 0.45f, 0.55f);
        std::uint64_t f = 0;
        for (;;) {
            auto chunk = reader->read_chunk(chunk_frames);
            if (!chunk) return std::unexpected(std::move(chunk.error()));
            if (!*chunk) break;
            const std::vector<float>& samples = **chunk;
            {
                FlushDenormals flush;
                for (std::size_t at = 0; at + channels <= samples.size(); at += channels, ++f) {
                    const float gain = gains.empty() ? 1.0f : gain_at(gains, f, block_len);
                    for (std::size_t c = 0; c < channels; ++c) {
                        // A sample that is not finite, or that the gain pushes out of range,
                        // counts as silence.
                        frame[c] = finite_or_zero_f(finite_or_zero_f(samples[at + c]) * gain);
                    }
                    limiter.process_frame(frame, out);
                }
            }
            if (out.size() >= write_batch) {
                if (auto written = write_out(); !written) return std::unexpected(std::move(written.error()));
            }
            pass.report(f);
        }
    }
    {
        FlushDenormals flush;
        limiter.flush(out);
    }
    if (!out.empty()) {
        if (auto written = write_out(); !written) return std::unexpected(std::move(written.error()));
    }
    if (auto finished = std::move(*file).finalize(); !finished) {
        return std::unexpected(temporary->named_as_output(std::move(finished.error())));
    }
    if (auto committed = temporary->commit(); !committed) return std::unexpected(std::move(committed.error()));
    if (progress) progress(1.0f);

    const std::vector<double> output_blocks = std::move(output_meter).finish();
    report.lufs_out = static_cast<float>(gated_integrated(output_blocks));
    report.range_out = loudness_range(short_term(output_blocks));
    report.true_peak = vantorell_base::level_db(output_peak.finish());
    return report;
}

std::expected<LevelReport, LoudnessError> level_file(const std::filesystem::path& input,
                                                     const std::filesystem::path& output,
                                                     const LevelParams& params) {
    static const std::function<void(float)> nothing = [](float) {};
    return level_file_with(input, output, params, nothing);
}

} // namespace vantorell_loudness::level
