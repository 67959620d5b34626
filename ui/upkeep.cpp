// Frame step 11: the tempo watch, the pair meter with its fall, and which of the metering stream
// and the headphone cue holds the input while no take does.
#include "ui/upkeep.h"

#include <algorithm>
#include <cmath>
#include <memory>

#include <fmt/format.h>

#include "base/numeric.h"
#include "capture/bpm.h"
#include "capture/cue.h"
#include "ui/app.h"
#include "ui/input_choices.h"

namespace vantorell_ui {

namespace cue = vantorell_capture::cue;
namespace bpm = vantorell_capture::bpm;
using vantorell_base::level_db;

namespace upkeep {

float fall(float held, float level) {
    if (std::isnan(level)) return held - FALL_DB;
    if (held <= level) return level;
    return std::max(held - FALL_DB, level);
}

} // namespace upkeep

namespace {
// A failed metering open lists every device again: not more than once a second.
constexpr auto LEVELS_RETRY = std::chrono::seconds(1);
} // namespace

bool VantorellApp::cue_has_input() const { return cue && cue->levels() != nullptr; }

std::array<float, 2> VantorellApp::recorded_pair_peaks() const {
    std::array<float, 2> peaks = {0.0f, 0.0f};
    if (live) {
        peaks = {cue::LEFT.load(std::memory_order_relaxed), cue::RIGHT.load(std::memory_order_relaxed)};
    } else if (cue_has_input()) {
        peaks = upkeep::pair_peaks(*cue->levels(), prefs.pair);
    } else if (cue) {
        peaks = {cue::LEFT.load(std::memory_order_relaxed), cue::RIGHT.load(std::memory_order_relaxed)};
    } else if (levels) {
        peaks = upkeep::pair_peaks(*levels->levels(), prefs.pair);
    }
    return peaks;
}

void VantorellApp::upkeep_step() {
    // What the metering input and the cue output reported since the last frame, taken before
    // either may close below: the latest in the status line, worded as a take's are.
    const auto show_latest = [this](const std::vector<vantorell_capture::device::DeviceError>& reports,
                                    std::string_view label) {
        if (!reports.empty()) status = fmt::format("{}: {}", label, reports.back().text());
    };
    if (levels) show_latest(levels->warnings(), "input warning");
    if (cue) {
        show_latest(cue->input_warnings(), "input warning");
        show_latest(cue->output_warnings(), "cue output");
    }
    // A metering input or cue whose device went away (or that the sound server moved off it)
    // has stopped: it closes, and the status line says so once. The cue stays off until asked
    // for again; the meters open again on the chosen device when it is back.
    const auto* chosen = chosen_device();
    const std::string chosen_name = chosen != nullptr ? chosen->name : std::string("the input");
    const auto lost_text = [](vantorell_capture::device::Loss why, const std::string& device, std::string_view what,
                              std::string_view ending) {
        if (why == vantorell_capture::device::Loss::Moved) {
            return fmt::format("the sound server moved {} off {}; {}", what, device, ending);
        }
        return fmt::format("{} went away; {}", device, ending);
    };
    if (levels) {
        if (auto why = levels->lost()) {
            levels.reset();
            status = lost_text(*why, chosen_name, "the meters", "the meters stop");
            levels_retry_at = std::chrono::steady_clock::now() + LEVELS_RETRY;
        }
    }
    if (cue) {
        std::optional<std::string> note;
        if (auto why = cue->input_lost()) note = lost_text(*why, chosen_name, "the cue", "the cue stops");
        if (auto why = cue->output_lost()) note = lost_text(*why, "the headphone output", "the cue", "the cue stops");
        if (note) {
            cue.reset();
            cue_on = false;
            status = std::move(*note);
        }
    }

    const std::uint16_t pair = std::max<std::uint16_t>(prefs.pair, 1);
    // 1. Tempo watch.
    bpm::WATCH.store(pair, std::memory_order_relaxed);
    bpm::ensure_started();

    // 2-3. The pair meter: up at once, down 0.4 dB a frame.
    const auto peaks = recorded_pair_peaks();
    for (std::size_t side = 0; side < 2; ++side) pair_db[side] = upkeep::fall(pair_db[side], level_db(peaks[side]));

    const bool authorized = !live && mic_bridge_.authorization() == mic::Authorized;

    // 4. The metering stream.
    if (live || !authorized || cue_has_input() || cue_on) {
        levels.reset();
    } else if (const auto* device = chosen_device(); device == nullptr) {
        levels.reset();
        levels_device.clear();
    } else if (!(levels && levels_device == device->id && levels_rate == prefs.sample_rate)) {
        const auto now = std::chrono::steady_clock::now();
        const bool changed = levels_device != device->id || levels_rate != prefs.sample_rate;
        if (changed || !levels_retry_at || now >= *levels_retry_at) {
            levels.reset();
            auto opened = vantorell_capture::live::InputLevels::start(*device_host_, device->id, prefs.sample_rate);
            levels_device = device->id;
            levels_rate = prefs.sample_rate;
            if (opened) {
                levels.emplace(std::move(*opened));
                levels_error.reset();
                levels_retry_at.reset();
            } else {
                levels_error = opened.error().text();
                levels_retry_at = now + LEVELS_RETRY;
            }
        }
    }

    // 5. The headphone cue.
    if (!live) cue_pair = prefs.pair;
    if (!cue_on) return;
    if (!live ? !authorized : mic_bridge_.authorization() != mic::Authorized) {
        cue.reset();
        return;
    }
    if (!live) {
        const auto* device = chosen_device();
        if (device == nullptr) {
            cue.reset();
            return;
        }
        if (hears_the_room(device->name)) {
            cue_on = false;
            cue.reset();
            status = MICROPHONE_CUE_REFUSAL;
            return;
        }
        if (cue_has_input() && cue->query() == device->id && cue->rate() == prefs.sample_rate) {
            cue->set_pair(prefs.pair);
            return;
        }
        cue.reset();
        levels.reset();
        auto listening = vantorell_capture::cue::Cue::listen(*device_host_, device->id, device->name,
                                                              prefs.sample_rate, prefs.pair);
        if (listening) {
            cue.emplace(std::move(*listening));
        } else {
            cue_on = false;
            status = listening.error().text();
        }
        return;
    }
    if (!cue || cue_has_input()) {
        // The device belongs to the take now: its callback feeds the cue.
        cue.reset();
        const auto* device = chosen_device();
        const std::string name = device != nullptr ? device->name : std::string();
        const std::uint64_t generation = cue::GENERATION.load();
        cue::arm();
        auto output_warnings = std::make_shared<vantorell_capture::DeviceWarnings>();
        auto output = cue::open_output(*device_host_, name, output_warnings);
        if (!output) {
            cue_on = false;
            status = output.error().text();
            if (cue::GENERATION.load() == generation + 1) cue::ARMED.store(false);
            return;
        }
        cue::select_pair(cue_pair);
        cue.emplace(cue::Cue::attached(std::move(*output), std::move(output_warnings), generation + 1, cue::RATE.load()));
        return;
    }
    cue::select_pair(cue_pair);
}

} // namespace vantorell_ui
