// The console take's ctrl-c: SIGINT, SIGTERM and SIGHUP end a take with a finished file instead
// of ending the process.
#pragma once

#include "capture/record.h"

namespace vantorell_cli {

// From the first call on, SIGINT, SIGTERM and SIGHUP no longer end the process: a watcher thread
// takes them and sets the flag of the latest call, so a take ended by ctrl-c, by `kill` or by a
// closed terminal still finishes its file. Call it before other threads start: they must inherit
// the blocked signals. A failure to install leaves the default reactions in place.
void watch_stop_signals(const vantorell_capture::StopFlag& stop);

} // namespace vantorell_cli
