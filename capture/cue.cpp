/*
 * Carries the cued input pair from an input callback to an output device and decides which output
 * may play it. The input side pushes stereo frames into a process-wide feed while ARMED is set;
 * the output callback pulls them with fill_output, which trims, resamples and holds frames. arm
 * and select_pair empty the feed and count FLUSHES, so that the output drops the frame it still
 * holds. A Cue owns its streams and the generation of one arm, and clears ARMED only while that
 * generation is the newest. Listening opens the metering stream first, then arms, then opens the
 * output.
 */
#include "capture/cue.h"

#include "base/text.h"

#include <algorithm>
#include <utility>

#include "capture/input.h"

namespace vantorell_capture::cue {

std::atomic<std::uint16_t> PAIR{1};
std::atomic<std::uint32_t> RATE{48000};
std::atomic<std::uint64_t> GENERATION{0};
std::atomic<double> FRAC{0.0};
std::atomic<float> LEFT{0.0f};
std::atomic<float> RIGHT{0.0f};
std::atomic<bool> ARMED{false};
std::atomic<std::uint64_t> FLUSHES{0};

std::array<std::atomic<float>, METERED_CHANNELS>& channel_peaks() {
    // Zero-initialised static storage; nothing to create.
    static std::array<std::atomic<float>, METERED_CHANNELS> peaks{};
    return peaks;
}

Feed& feed() {
    // Never freed: audio callbacks of other threads may reach it until the process is gone.
    static Feed* const the_feed = new Feed(FEED_SAMPLES);
    return *the_feed;
}

// The feed is emptied and the phase reset before ARMED is set, so a feed that was off starts
// without samples of an earlier cue. fetch_add returns the old count, so the first arm gives 1; 0
// is therefore free to mean that a Cue holds nothing.
std::uint64_t arm() {
    feed().flush();
    FLUSHES.fetch_add(1);
    FRAC.store(0.0);
    const std::uint64_t generation = GENERATION.fetch_add(1) + 1;
    ARMED.store(true);
    return generation;
}

void select_pair(std::uint16_t pair) {
    const std::uint16_t wanted = std::max<std::uint16_t>(pair, 1);
    // The exchange stores the pair and tells whether it changed in one step. Choosing the current
    // pair again flushes nothing and does not interrupt the sound; 0 counts as 1, so it is no
    // change from 1 either.
    if (PAIR.exchange(wanted) != wanted) {
        feed().flush();
        FLUSHES.fetch_add(1);
        FRAC.store(0.0);
    }
}

void push_recorded(std::span<const float> samples, std::size_t channels) {
    // Tested before feed() is reached, so a callback that runs while ARMED is clear cannot trigger
    // the allocation.
    if (channels == 0 || samples.empty() || !ARMED.load(std::memory_order_relaxed)) return;
    Feed& f = feed();
    if (channels == 2) {
        f.push(samples);
        return;
    }
    // The first channel of each frame, doubled to left and right, 512 frames at a time.
    float block[1024];
    const std::size_t frames = samples.size() / channels;
    for (std::size_t start = 0; start < frames; start += 512) {
        const std::size_t n = std::min<std::size_t>(512, frames - start);
        for (std::size_t i = 0; i < n; ++i) {
            const float v = samples[(start + i) * channels];
            block[2 * i] = v;
            block[2 * i + 1] = v;
        }
        f.push(std::span<const float>(block, 2 * n));
    }
}

void fill_output(std::span<float> out, std::size_t channels, double out_rate, Held& held) {
    Feed& f = feed();
    const std::uint32_t src = std::max<std::uint32_t>(RATE.load(std::memory_order_relaxed), 1);
    const std::size_t width = std::max<std::size_t>(channels, 1);
    const std::size_t frames = out.size() / width;

    // Latency trim: at most this buffer plus about 20 ms stays in the feed.
    const std::size_t keep = frames + std::max<std::size_t>(src / 50, 32);
    // Counted in frames, a buffer of 512 at 48000 Hz keeps 512 + 960 = 1472. The feed counts
    // samples, hence the doubling, and the even number keeps left and right in step.
    if (f.len() > 2 * keep) f.keep_newest(2 * keep);

    double phase = FRAC.load(std::memory_order_relaxed);
    if (frames == 0) {
        FRAC.store(phase, std::memory_order_relaxed);
        return;
    }
    // The held frame carries over from the previous call, so a buffer whose first frame takes no
    // new input frame goes on with the last one instead of a click of silence. It starts silent
    // only when the feed was flushed or ran dry since.
    const std::uint64_t flushes = FLUSHES.load(std::memory_order_acquire);
    if (flushes != held.flushes || held.dry) {
        held.left = 0.0f;
        held.right = 0.0f;
        held.flushes = flushes;
    }
    held.dry = false;

    // Input frames due per output frame: 44100 into 48000 gives 0.91875, 96000 into 48000 gives 2.
    const double step = static_cast<double>(src) / std::max(out_rate, 1.0);
    float frame[2];
    for (std::size_t i = 0; i < frames; ++i) {
        if (!held.dry) {
            // With a step of 0.91875 from phase 0, the first output frame repeats the held one;
            // the second reaches 1.8375, takes one input frame and leaves 0.8375. With a step of 2
            // the loop takes two input frames and the first is passed over.
            phase += step;
            while (phase >= 1.0) {
                // Less than one whole stereo frame; popping a single sample would swap left and
                // right from then on.
                if (f.len() < 2) {
                    // Dry: this buffer repeats the last frame to its end; the next starts silent.
                    phase = 0.0;
                    held.dry = true;
                    break;
                }
                f.pop(frame);
                held.left = frame[0];
                held.right = frame[1];
                phase -= 1.0;
            }
        }
        float* o = out.data() + i * width;
        if (channels <= 1) {
            o[0] = (held.left + held.right) * 0.5f;
        } else {
            o[0] = held.left;
            o[1] = held.right;
            for (std::size_t c = 2; c < channels; ++c) o[c] = 0.0f;
        }
    }
    // The remainder carries into the next buffer, so the resampling runs on across buffer borders.
    FRAC.store(phase, std::memory_order_relaxed);
}

namespace {

std::string trimmed_lower(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\n\r\f\v");
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(" \t\n\r\f\v");
    return vantorell_base::ascii_lower(text.substr(first, last - first + 1));
}

// The result is 0 anywhere inside the range. Subtracting the smaller from the larger keeps the
// unsigned result from wrapping: 96000 against 44100 to 48000 is 48000 away.
std::uint64_t rate_distance(std::uint32_t rate, const device::SupportedConfig& config) {
    if (rate < config.min_rate) return config.min_rate - rate;
    if (rate > config.max_rate) return rate - config.max_rate;
    return 0;
}

// The 16-bit output: the feed rendered into a stack scratch buffer of whole frames, then each
// sample clamped, scaled and truncated toward zero.
void render_i16(std::int16_t* out, std::size_t samples, std::size_t channels, double out_rate, Held& held) {
    constexpr std::size_t scratch_size = 512;
    const std::size_t width = std::max<std::size_t>(channels, 1);
    if (width > scratch_size) {
        std::fill_n(out, samples, std::int16_t{0}); // no device has that many channels
        return;
    }
    float scratch[scratch_size];
    // Rounded down to whole frames, so each chunk starts on channel 0: 6 channels give 85 frames,
    // 510 samples.
    const std::size_t chunk = scratch_size / width * width;
    for (std::size_t start = 0; start < samples; start += chunk) {
        const std::size_t n = std::min(chunk, samples - start);
        fill_output(std::span<float>(scratch, n), channels, out_rate, held);
        for (std::size_t i = 0; i < n; ++i) {
            // A float outside the target range makes the cast undefined, so the clamp has to come
            // first. 1.0 becomes 32767, -1.0 becomes -32767 and 0.5 becomes 16383.
            const float v = std::clamp(scratch[i], -1.0f, 1.0f);
            out[start + i] = static_cast<std::int16_t>(v * 32767.0f);
        }
    }
}

} // namespace

bool same_box(std::string_view a, std::string_view b) {
    const std::string x = trimmed_lower(a);
    const std::string y = trimmed_lower(b);
    // Two missing names are not taken for one box, so an output without a name can still be
    // chosen.
    if (x.empty() || y.empty()) return false;
    if (x == y) return true;
    const std::string& shorter = x.size() < y.size() ? x : y;
    const std::string& longer = x.size() < y.size() ? y : x;
    // A short name such as "usb" could be found inside the names of unrelated devices.
    if (shorter.size() < 6) return false;
    return longer.find(shorter) != std::string::npos;
}

std::string output_name(device::Host& host, const device::Device& device) {
    // The same reading as an input's name: the description, asked twice.
    return device_name(host, device);
}

std::expected<device::StreamConfig, CaptureError> choose_output(device::Host& host, const device::Device& device) {
    auto configs = host.output_configs(device);
    if (!configs) return std::unexpected(CaptureError(configs.error()));
    std::vector<device::SupportedConfig> usable;
    for (const auto& c : *configs) {
        if ((c.format == device::SampleFormat::F32 || c.format == device::SampleFormat::I16) && c.channels != 0) {
            usable.push_back(c);
        }
    }
    if (usable.empty()) return std::unexpected(CaptureError::message("the output has no format Vantorell can play"));
    const std::uint32_t target = std::max<std::uint32_t>(RATE.load(), 1);
    // An F32 mono output comes before an I16 stereo one, since format decides before channels. The
    // stable sort keeps the host's order among equals.
    std::stable_sort(usable.begin(), usable.end(), [&](const device::SupportedConfig& a, const device::SupportedConfig& b) {
        const bool fa = a.format == device::SampleFormat::F32, fb = b.format == device::SampleFormat::F32;
        if (fa != fb) return fa;
        const bool sa = a.channels >= 2, sb = b.channels >= 2;
        if (sa != sb) return sa;
        return rate_distance(target, a) < rate_distance(target, b);
    });
    const device::SupportedConfig& best = usable.front();
    // RATE is moved to the nearest rate in the range: 44100 on an output of 48000 to 96000 gives
    // 48000. The inner max keeps the upper bound from falling below the lower, which std::clamp
    // requires.
    return device::StreamConfig{best.channels, std::clamp(target, best.min_rate, std::max(best.min_rate, best.max_rate)),
                                best.format, 0};
}

std::expected<std::unique_ptr<device::OutputStream>, CaptureError> open_output(device::Host& host,
                                                                               std::string_view input_name,
                                                                               std::shared_ptr<DeviceWarnings> warnings) {
    std::optional<device::Device> chosen;
    // Having no default output is no error here; it leads to the search below, as does a default
    // on the input's own box.
    if (auto dflt = host.default_output(); dflt && !same_box(output_name(host, *dflt), input_name)) chosen = *dflt;
    if (!chosen) {
        auto all = host.devices();
        if (!all) return std::unexpected(CaptureError(all.error()));
        for (const device::Device& d : *all) {
            if (host.has_output(d) && !same_box(output_name(host, d), input_name)) {
                chosen = d;
                break;
            }
        }
    }
    if (!chosen) {
        return std::unexpected(CaptureError::message(
            "Cue would play back into the mixer and echo. Switch the computer's output to headphones."));
    }
    auto config = choose_output(host, *chosen);
    // Never on another device than the one chosen here: that one could be the mixer.
    if (config) config->stays_on_device = true;
    if (!config) return std::unexpected(config.error());

    feed(); // exists before the output callback can reach it
    const std::size_t channels = config->channels;
    const double out_rate = config->rate;
    device::RenderCallback render;
    if (config->format == device::SampleFormat::F32) {
        // held sits in the closure itself, so its frame survives from one callback to the next;
        // each stream starts with a silent one.
        render = [channels, out_rate, held = Held{}](void* data, std::size_t samples) mutable {
            fill_output(std::span<float>(static_cast<float*>(data), samples), channels, out_rate, held);
        };
    } else {
        render = [channels, out_rate, held = Held{}](void* data, std::size_t samples) mutable {
            render_i16(static_cast<std::int16_t*>(data), samples, channels, out_rate, held);
        };
    }
    auto stream = host.build_output_stream(*chosen, *config, std::move(render), DeviceWarnings::collector(std::move(warnings)));
    if (!stream) return std::unexpected(CaptureError(stream.error()));
    if (auto played = (*stream)->play(); !played) return std::unexpected(CaptureError(played.error()));
    return std::move(*stream);
}

std::expected<Cue, CaptureError> Cue::listen(device::Host& host, std::string_view query, std::string_view input_name,
                                             std::uint32_t rate, std::uint16_t pair) {
    auto levels = std::make_shared<live::LevelTable>();
    for (auto& entry : *levels) entry.store(0.0f, std::memory_order_relaxed);
    auto metering = live::open_level_stream(host, query, rate, levels);
    if (!metering) return std::unexpected(metering.error());
    // Stored before open_output runs, because choose_output aims for this rate.
    if (metering->rate != 0) RATE.store(metering->rate);
    // Stored directly and not through select_pair, since arm flushes the feed in the next step
    // anyway.
    PAIR.store(std::max<std::uint16_t>(pair, 1));
    const std::uint64_t generation = arm();

    auto output_warnings = std::make_shared<DeviceWarnings>();
    auto output = open_output(host, input_name, output_warnings);
    if (!output) {
        // Undoes the arm above, unless a newer one has come in between and now owns the feed.
        if (GENERATION.load() == generation) ARMED.store(false);
        return std::unexpected(output.error()); // the metering stream closes with `metering`
    }
    Cue cue;
    cue.query_ = std::string(query);
    cue.input_ = std::move(metering->stream);
    cue.output_ = std::move(*output);
    cue.input_warnings_ = std::move(metering->warnings);
    cue.output_warnings_ = std::move(output_warnings);
    cue.levels_ = std::move(levels);
    cue.generation_ = generation;
    cue.rate_ = metering->rate;
    cue.pairs_ = metering->pairs;
    return cue;
}

std::expected<Cue, CaptureError> Cue::listen(std::string_view query, std::string_view input_name, std::uint32_t rate,
                                             std::uint16_t pair) {
    return listen(device::system_host(), query, input_name, rate, pair);
}

// Takes over the caller's generation: when this Cue goes, ARMED is cleared if that generation is
// still the newest. input_ stays null.
Cue Cue::attached(std::unique_ptr<device::OutputStream> output, std::shared_ptr<DeviceWarnings> output_warnings,
                  std::uint64_t generation, std::uint32_t rate) {
    Cue cue;
    cue.output_ = std::move(output);
    cue.output_warnings_ = std::move(output_warnings);
    cue.generation_ = generation;
    cue.rate_ = rate;
    return cue;
}

// The source's generation becomes 0, so its destructor cannot switch off the feed that now belongs
// to this Cue.
Cue::Cue(Cue&& other) noexcept
    : query_(std::move(other.query_)), input_(std::move(other.input_)), output_(std::move(other.output_)),
      input_warnings_(std::move(other.input_warnings_)), output_warnings_(std::move(other.output_warnings_)),
      levels_(std::move(other.levels_)), generation_(std::exchange(other.generation_, 0)), rate_(other.rate_),
      pairs_(other.pairs_) {}

Cue& Cue::operator=(Cue&& other) noexcept {
    if (this != &other) {
        // The old streams close before the new ones move in. With generation 2 here and 3 in
        // other, the newest is at least 3, so this release leaves ARMED as it is.
        release();
        query_ = std::move(other.query_);
        input_ = std::move(other.input_);
        output_ = std::move(other.output_);
        input_warnings_ = std::move(other.input_warnings_);
        output_warnings_ = std::move(other.output_warnings_);
        levels_ = std::move(other.levels_);
        generation_ = std::exchange(other.generation_, 0);
        rate_ = other.rate_;
        pairs_ = other.pairs_;
    }
    return *this;
}

Cue::~Cue() { release(); }

void Cue::release() {
    // A newer arm owns the feed now: leave it armed for its holder.
    if (generation_ != 0 && GENERATION.load() == generation_) ARMED.store(false);
    generation_ = 0;
    output_.reset();
    input_.reset();
}

void Cue::set_pair(std::uint16_t pair) { select_pair(pair); }

std::vector<device::DeviceError> Cue::input_warnings() {
    // Null after a move, and for an attached Cue.
    if (!input_warnings_) return {};
    return input_warnings_->take();
}

std::vector<device::DeviceError> Cue::output_warnings() {
    if (!output_warnings_) return {};
    return output_warnings_->take();
}

} // namespace vantorell_capture::cue
