/*
 * Decides whether an online pass may replace a recording's sidecars, then hands the writing to the
 * library's export code.
 */
#include "pipeline/online.h"

#include <system_error>

#include "library/export.h"

namespace vantorell_pipeline {

using vantorell_library::exports::with_ext;

std::expected<OnlineSidecars, vantorell_base::IoError> save_online_sidecars(const std::filesystem::path& audio,
                                                                            const vantorell_online::CataloguePass& pass) {
    // A pass without a failed request skips the look and replaces what is there.
    if (pass.request_failed) {
        for (const char* ext : {"txt", "json", "cue"}) {
            // Other lookup errors do not give not_found, so they also count as there.
            std::error_code ec;
            // A link counts as there even when it leads nowhere.
            if (std::filesystem::symlink_status(with_ext(audio, ext), ec).type() != std::filesystem::file_type::not_found) {
                return OnlineSidecars::Kept;
            }
        }
    }
    if (auto written = vantorell_library::exports::write_sidecars(audio, pass.tracklist); !written) {
        return std::unexpected(written.error());
    }
    return OnlineSidecars::Written;
}

}  // namespace vantorell_pipeline
