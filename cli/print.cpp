/*
 * Formats one tracklist twice and splits the texts by stream, so piping standard output carries
 * only the plain list.
 */
#include "cli/print.h"

#include "cli/console.h"
#include "library/export.h"

namespace vantorell_cli {

void print_tracklist(const vantorell_fingerprint::Tracklist& list) {
    write_to(stdout, vantorell_library::exports::format_plain(list) + "\n");
    write_to(stderr, vantorell_library::exports::format_review(list));
}

} // namespace vantorell_cli
