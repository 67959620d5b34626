#include "cli/level_args.h"

#include <cmath>

#include <fmt/format.h>

namespace vantorell_cli {

std::expected<void, CliError> check_level_args(const LevelArgs& level) {
    const std::pair<const char*, float> settings[] = {{"--target-lufs", level.target_lufs},
                                                      {"--max-boost", level.max_boost},
                                                      {"--max-cut", level.max_cut},
                                                      {"--tau", level.tau},
                                                      {"--true-peak", level.true_peak}};
    for (const auto& [name, value] : settings) {
        if (!std::isfinite(value)) {
            return std::unexpected(
                CliError::sentence(fmt::format("{} has to be a finite number, not {}", name, value)));
        }
    }
    // The gain stays between -max_cut and +max_boost dB; with the boost below the negated cut
    // there is no gain left to choose.
    if (level.max_boost < -level.max_cut) {
        return std::unexpected(CliError::sentence(
            fmt::format("--max-boost {} is below the negated --max-cut {}, so no gain is allowed; the boost has to "
                        "be at least {}",
                        level.max_boost, level.max_cut, -level.max_cut)));
    }
    return {};
}

} // namespace vantorell_cli
