/*
 * Turns errors from the loudness component into console errors. Settings that are not finite or
 * leave no gain range become sentences with the option's name; other errors keep the component's
 * own text.
 */
#include "cli/level_args.h"

#include <fmt/format.h>

namespace vantorell_cli {

namespace {

const char* option_name(vantorell_loudness::LoudnessError::Setting setting) {
    using Setting = vantorell_loudness::LoudnessError::Setting;
    switch (setting) {
        case Setting::TargetLufs: return "--target-lufs";
        case Setting::MaxBoost: return "--max-boost";
        case Setting::MaxCut: return "--max-cut";
        case Setting::Tau: return "--tau";
        case Setting::TruePeak: return "--true-peak";
    }
    // Reached only by a value outside the listed settings. Without a default label, compilers can
    // warn when a new setting lacks a case.
    return "a leveling option";
}

} // namespace

CliError loudness_error(const vantorell_loudness::LoudnessError& error) {
    using vantorell_loudness::LoudnessError;
    if (const auto* setting = error.get<LoudnessError::NotFinite>()) {
        return CliError::sentence(
            fmt::format("{} has to be a finite number, not {}", option_name(setting->setting), setting->value));
    }
    if (const auto* limits = error.get<LoudnessError::NoGainRange>()) {
        // The lowest gain is the negated cut: a cut of 12 needs a boost of -12 or more.
        return CliError::sentence(
            fmt::format("--max-boost {} is below the negated --max-cut {}, so no gain is allowed; the boost has to "
                        "be at least {}",
                        limits->max_boost, limits->max_cut, -limits->max_cut));
    }
    return CliError::from(error);
}

} // namespace vantorell_cli
