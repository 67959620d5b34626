// Printing a tracklist, as every command that builds one does: the plain list on standard output
// (for copying) followed by a blank line, then the review listing on standard error (for the DJ
// checking the result).
#pragma once

#include "fingerprint/tracklist.h"

namespace vantorell_cli {

void print_tracklist(const vantorell_fingerprint::Tracklist& list);

} // namespace vantorell_cli
