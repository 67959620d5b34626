// Takes' lengths that their headers do not state (a FLAC written through a pipe, a WAV whose sizes
// were never filled in): the audio is decoded to its end to count them, which grows with the file,
// so it is done on a thread of its own, one take after another, and each answer is taken by the
// frame loop. A file is counted once per version (sets.h keeps the counts); the take this window
// records is never counted: its clock comes from its recorder.
#include <algorithm>
#include <utility>

#include "base/worker.h"
#include "ui/app.h"
#include "ui/poll.h"

namespace vantorell_ui {

namespace fs = std::filesystem;

void VantorellApp::count_lengths(std::vector<fs::path> takes) {
    for (fs::path& take : takes) {
        if (std::find(lengths_queued.begin(), lengths_queued.end(), take) == lengths_queued.end()) {
            lengths_queued.push_back(std::move(take));
        }
    }
    if (length_count || lengths_queued.empty()) return;
    length_count.emplace(vantorell_base::start_worker<LengthAnswer>(
        [takes = std::exchange(lengths_queued, {})](const vantorell_base::Channel<LengthAnswer>::Sender& sender) {
            for (const fs::path& take : takes) {
                // Nobody listens any more (the window closed): the rest is not counted.
                if (sender.closed()) return;
                if (!sender.send(CountedLength{take, sets::count_take_length(take)})) return;
            }
        },
        [](std::string sentence) -> LengthAnswer { return std::unexpected(std::move(sentence)); }));
}

void VantorellApp::poll_length_count() {
    while (length_count) {
        auto polled = poll<LengthAnswer>(*length_count);
        if (polled.nothing()) return;
        if (polled.closed() || !*polled.value) {
            // The count ended (or stopped): a take it could not count shows no length rather than
            // a count that never ends.
            length_count.reset();
            for (sets::SetRow& row : sets) {
                const bool queued = std::find(lengths_queued.begin(), lengths_queued.end(), row.path) != lengths_queued.end();
                if (row.counting && !queued) row.counting = false;
            }
            count_lengths({});
            return;
        }
        const CountedLength& counted = **polled.value;
        for (sets::SetRow& row : sets) {
            if (row.path != counted.take) continue;
            row.length_ms = counted.length_ms;
            row.counting = false;
        }
        if (take && *take == counted.take) take_length_ms = counted.length_ms;
    }
}

std::uint64_t VantorellApp::length_now(const fs::path& path) {
    if (const auto known = sets::known_length_ms(path)) return *known;
    count_lengths({path});
    return 0;
}

} // namespace vantorell_ui
