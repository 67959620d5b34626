#include "ui/marks.h"

#include <algorithm>

#include "ui/app.h"
#include "ui/rows.h"

namespace vantorell_ui {

namespace marks {

std::vector<Span> spans(std::span<const std::uint64_t> marks, std::uint64_t total) {
    const std::uint64_t end = std::max<std::uint64_t>(total, 1);
    std::vector<std::uint64_t> bounds{0};
    bounds.reserve(marks.size() + 2);
    for (const std::uint64_t m : marks) {
        if (m > 0 && m < end && m != bounds.back()) bounds.push_back(m);
    }
    bounds.push_back(end);
    std::sort(bounds.begin(), bounds.end());
    bounds.erase(std::unique(bounds.begin(), bounds.end()), bounds.end());
    std::vector<Span> out;
    out.reserve(bounds.size() - 1);
    for (std::size_t i = 1; i < bounds.size(); ++i) out.emplace_back(bounds[i - 1], bounds[i]);
    return out;
}

} // namespace marks

void VantorellApp::apply_marks() {
    using vantorell_fingerprint::Segment;
    if (marks.empty()) return;
    std::uint64_t total = 0;
    if (live) {
        // The take is still running: take_length_ms belongs to the previous take, and the list
        // reaches to the latest mark, which the take has already passed.
        total = std::max(take_elapsed_ms + 1, tracklist ? tracklist->mix_duration_ms : 0);
    } else {
        total = tracklist ? std::max(take_length_ms, tracklist->mix_duration_ms) : take_length_ms;
    }
    const auto cut = marks::spans(marks, total);
    // A list cut by marks while the take ran ends just past the latest mark, where the take was
    // then; its last record plays on until the next mark (or the take's end), so names typed into
    // it during the take stay with it, and the record after the next mark starts unnamed.
    const std::size_t count = tracklist ? tracklist->segments.size() : 0;
    std::uint64_t last_end = 0;
    if (marked_live && count > 0) {
        const Segment& last = tracklist->segments.back();
        last_end = last.end_ms;
        for (const auto& [a, b] : cut) {
            if (a == last.start_ms) last_end = std::max(last_end, b);
        }
    }
    const auto names = tracklist ? lists::names_for_spans(*tracklist, cut, last_end)
                                 : std::vector<const Segment*>(cut.size(), nullptr);
    vantorell_fingerprint::Tracklist rebuilt;
    rebuilt.mix_duration_ms = total;
    rebuilt.segments.reserve(cut.size());
    for (std::size_t k = 0; k < cut.size(); ++k) {
        const auto [a, b] = cut[k];
        Segment s;
        const Segment* from = names[k];
        if (from != nullptr) {
            take_record(s, *from);
        } else {
            s.confidence = 0.0f;
            s.track_position_ms = 0;
            s.tempo_ratio = 1.0f;
        }
        s.start_ms = a;
        s.end_ms = b;
        s.votes = 1;
        s.index = static_cast<std::uint32_t>(rebuilt.segments.size() + 1);
        rebuilt.segments.push_back(std::move(s));
    }
    tracklist = std::move(rebuilt);
    marked_live = live.has_value();
    load_drafts();
}

} // namespace vantorell_ui
