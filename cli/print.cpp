#include "cli/print.h"

#include "cli/console.h"
#include "library/export.h"

namespace vantorell_cli {

void print_tracklist(const vantorell_fingerprint::Tracklist& list) {
    out("{}\n", vantorell_library::exports::format_plain(list));
    write_to(stderr, vantorell_library::exports::format_review(list));
}

std::filesystem::path with_ext(const std::filesystem::path& path, std::string_view ext) {
    return vantorell_library::exports::with_ext(path, ext);
}

} // namespace vantorell_cli
