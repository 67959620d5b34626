// What a job's list makes of a take's list, on the window thread when the job ends: the follow-up
// job's merge and a confirmed naming's, for lists of 100, 10,000 and 100,000 rows (a history
// import's largest), each next to its anchor, a stable sort of the same two lists by time (the
// least any merge in time order does). The rows of the take's list are typed over every other
// record found, a third of them removed or retitled while the job ran.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "ui/lists/lists_testing.h"
#include "ui/lists/take_list.h"

namespace {

using vantorell_fingerprint::Segment;
using vantorell_fingerprint::Tracklist;
using vantorell_ui::lists::testing::segment;

struct Lists {
    Tracklist before, kept, found;
};

// `n` records of three minutes found; a typed 30 s row at the start of every other one.
const Lists& lists(std::size_t n) {
    static std::vector<std::pair<std::size_t, Lists>> made;
    for (const auto& [size, l] : made) {
        if (size == n) return l;
    }
    Lists l;
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint64_t at = i * 180000;
        l.found.segments.push_back(
            segment(at, at + 180000, fmt::format("Artist {}", i), fmt::format("Title {}", i), "", i % 5 ? 1.0f : 0.0f));
        if (i % 2 == 0) l.before.segments.push_back(segment(at, at + 30000, fmt::format("Typed {}", i), "Name", ""));
    }
    l.found.mix_duration_ms = l.before.mix_duration_ms = n * 180000;
    l.kept = l.before;
    for (std::size_t i = 0; i < l.kept.segments.size(); i += 3) l.kept.segments[i].title = "Retitled";
    std::erase_if(l.kept.segments, [k = std::size_t{0}](const Segment&) mutable { return k++ % 3 == 1; });
    made.emplace_back(n, std::move(l));
    return made.back().second;
}

void FollowUpMerge(benchmark::State& state) {
    const Lists& l = lists(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(vantorell_ui::lists::fill_names(l.kept, l.found, l.before));
}
void ConfirmedNaming(benchmark::State& state) {
    const Lists& l = lists(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(vantorell_ui::lists::replace_names(l.found, l.kept, l.before));
}
// The anchor: both lists copied into one and sorted by time.
void SortBothByTime(benchmark::State& state) {
    const Lists& l = lists(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        std::vector<Segment> all = l.kept.segments;
        all.insert(all.end(), l.found.segments.begin(), l.found.segments.end());
        std::stable_sort(all.begin(), all.end(), [](const Segment& a, const Segment& b) {
            return a.start_ms != b.start_ms ? a.start_ms < b.start_ms : a.end_ms < b.end_ms;
        });
        benchmark::DoNotOptimize(all.data());
    }
}

BENCHMARK(SortBothByTime)->Arg(100)->Arg(10000)->Arg(30000)->Arg(100000)->Unit(benchmark::kMicrosecond);
BENCHMARK(FollowUpMerge)->Arg(100)->Arg(10000)->Arg(30000)->Arg(100000)->Unit(benchmark::kMicrosecond);
BENCHMARK(ConfirmedNaming)->Arg(100)->Arg(10000)->Arg(30000)->Arg(100000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
