// Identification throughput: a one-hour recording matched against synthetic libraries of 1,000
// and 10,000 five-minute tracks, on every core the process may use (`taskset -c 0` for one). The
// "x_realtime" counter is the multiple of real time by the wall clock (goal: one hour against
// 10,000 tracks in under 5 s, that is above 720). "cpu_user_s", "cpu_system_s" and
// "minor_faults" count the identification alone, over all its threads: figures that a busy
// machine changes far less than the wall clock.
//
// The synthetic library is shaped like a real one: its fingerprints (hash, span, band and the
// gaps between them) are drawn from the fingerprints of real music when a folder of it is found
// (VANTORELL_BENCH_MUSIC, else the freely licensed soundtrack of the Debian package
// singularity-music), or of audio generated with sox otherwise. The recording strings excerpts
// of library tracks together, some played 3 % fast, with a quarter of their fingerprints lost,
// some hashes disturbed and unrelated fingerprints in between. The library is saved and then
// held as commands hold it: loaded from its file (IdentifyOneHour) or opened read-only
// (IdentifyOneHourView). IdentifyOneHourEdits files an intro edit beside each played track (the
// cost of telling versions apart).
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "fingerprint/extract.h"
#include "fingerprint/identify.h"
#include "fingerprint/index.h"
#include "testing/testing.h"

namespace {

namespace fs = std::filesystem;
using namespace vantorell_fingerprint;

std::vector<Fingerprint> fingerprint_of(const std::string& decode_command) {
    Fingerprinter fingerprinter;
    FILE* pipe = ::popen(decode_command.c_str(), "r");
    if (!pipe) return {};
    std::vector<float> chunk(1 << 15);
    std::size_t n;
    while ((n = std::fread(chunk.data(), sizeof(float), chunk.size(), pipe)) > 0) {
        fingerprinter.push({chunk.data(), n});
    }
    ::pclose(pipe);
    return std::move(fingerprinter).finish();
}

// Fingerprints of real or generated music, each list in time order.
std::vector<std::vector<Fingerprint>> sample_prints() {
    std::vector<std::vector<Fingerprint>> lists;
    const char* env = std::getenv("VANTORELL_BENCH_MUSIC");
    const fs::path folder = env && *env ? fs::path(env) : fs::path("/usr/share/games/singularity/music");
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        const auto ext = it->path().extension().string();
        if (ext != ".ogg" && ext != ".mp3" && ext != ".flac" && ext != ".wav") continue;
        lists.push_back(fingerprint_of("ffmpeg -v quiet -i " + vantorell_testing::quote(it->path().string()) +
                                       " -ac 1 -ar 11025 -f f32le -"));
    }
    if (!lists.empty()) {
        std::fprintf(stderr, "fingerprints drawn from %zu files in %s\n", lists.size(), folder.c_str());
        return lists;
    }
    const char* recipes[] = {
        "synth 60 square 55-880 sine 3000-300 sine 220-440 remix - tremolo 6 60",
        "synth 60 sawtooth 110-220 sine 660-990 pinknoise remix - tremolo 2 80",
        "synth 60 triangle 880-110 square 330-340 brownnoise remix - tremolo 8 50",
        "synth 60 triangle 100-2000 sine 440-445 square 70-75 remix - tremolo 4 90",
    };
    for (const char* recipe : recipes) {
        lists.push_back(fingerprint_of(std::string("sox -q -n -r 11025 -c 3 -e floating-point -b 32 -t raw - ") +
                                       recipe));
    }
    std::fprintf(stderr, "fingerprints drawn from %zu generated recordings\n", lists.size());
    return lists;
}

struct Pool {
    std::vector<Fingerprint> prints;   // hash, span and band to draw from
    std::vector<std::uint32_t> gaps;   // milliseconds between consecutive fingerprints
};

const Pool& pool() {
    static const Pool p = [] {
        Pool out;
        for (const auto& list : sample_prints()) {
            for (std::size_t i = 0; i < list.size(); ++i) {
                out.prints.push_back(list[i]);
                if (i > 0) out.gaps.push_back(list[i].t_ms - list[i - 1].t_ms);
            }
        }
        return out;
    }();
    return p;
}

constexpr std::uint32_t track_ms = 300000;

std::vector<Fingerprint> synthetic_track(std::mt19937& random) {
    const Pool& p = pool();
    std::uniform_int_distribution<std::size_t> any_print(0, p.prints.size() - 1), any_gap(0, p.gaps.size() - 1);
    std::vector<Fingerprint> out;
    for (std::uint32_t t = 0; t < track_ms; t += p.gaps[any_gap(random)]) {
        Fingerprint f = p.prints[any_print(random)];
        f.t_ms = t;
        out.push_back(f);
    }
    return out;
}

struct Library {
    Index index;                        // as loaded from the library file
    std::unique_ptr<IndexView> view;    // the same file, opened read-only
    std::vector<Fingerprint> recording;
    std::uint64_t duration_ms = 0;
};

// With `edits`, each of the tracks the recording plays is filed a second time without its first
// 30 s (an intro edit), so that identification tells versions apart in every window it plays.
const Library& library(std::size_t tracks, bool edits = false) {
    static std::map<std::pair<std::size_t, bool>, std::unique_ptr<Library>> made;
    auto& slot = made[{tracks, edits}];
    if (slot) return *slot;
    slot = std::make_unique<Library>();
    Library& lib = *slot;
    std::mt19937 random(static_cast<std::uint32_t>(tracks));
    std::vector<std::vector<Fingerprint>> kept;  // the tracks the recording plays
    for (std::uint32_t id = 1; id <= tracks; ++id) {
        auto prints = synthetic_track(random);
        Track track{id, "/music/" + std::to_string(id) + ".flac", "Artist", "Title", "", 0, 0, track_ms};
        lib.index.insert(std::move(track), prints);
        if (id <= 40) kept.push_back(std::move(prints));
    }
    if (edits) {
        for (std::uint32_t k = 0; k < kept.size(); ++k) {
            std::vector<Fingerprint> edit;
            for (Fingerprint f : kept[k]) {
                if (f.t_ms < 30000) continue;
                f.t_ms -= 30000;
                edit.push_back(f);
            }
            const std::uint32_t id = static_cast<std::uint32_t>(tracks) + 1 + k;
            lib.index.insert({id, "/music/" + std::to_string(id) + " (edit).flac", "Artist", "Title", "", 0, 0,
                              track_ms - 30000},
                             edit);
        }
    }

    const Pool& p = pool();
    std::uniform_int_distribution<std::size_t> any_print(0, p.prints.size() - 1);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    std::uint64_t at = 0;
    for (std::size_t part = 0; at < 3600000; ++part) {
        const auto& source = kept[part % kept.size()];
        const double speed = part % 4 == 1 ? 1.03 : 1.0;
        const std::uint32_t from = 30000, length = 150000 + static_cast<std::uint32_t>(unit(random) * 90000);
        for (const Fingerprint& f : source) {
            if (f.t_ms < from || f.t_ms >= from + length || unit(random) < 0.25) continue;
            Fingerprint g = f;
            g.t_ms = static_cast<std::uint32_t>(static_cast<double>(at) + (f.t_ms - from) / speed);
            g.span = static_cast<std::uint16_t>(std::max(1.0, f.span / speed));
            if (unit(random) < 0.1) g.hash ^= 1u << 14;
            lib.recording.push_back(g);
        }
        for (std::uint64_t t = at; t < at + length; t += 200) {
            Fingerprint noise = p.prints[any_print(random)];
            noise.t_ms = static_cast<std::uint32_t>(t);
            lib.recording.push_back(noise);
        }
        at += static_cast<std::uint64_t>(length / speed);
    }
    std::stable_sort(lib.recording.begin(), lib.recording.end(),
                     [](const Fingerprint& a, const Fingerprint& b) { return a.t_ms < b.t_ms; });
    lib.duration_ms = std::min<std::uint64_t>(at, 3600000);
    while (!lib.recording.empty() && lib.recording.back().t_ms >= lib.duration_ms) lib.recording.pop_back();
    // For the end-to-end figure (bench/tracklist.sh): the library saved as a library file.
    if (const char* save = std::getenv("VANTORELL_BENCH_SAVE_LIBRARY"); save && *save) {
        const auto saved = lib.index.save(fs::path(save) / ("library-" + std::to_string(tracks) + ".vantorell"));
        if (!saved) std::fprintf(stderr, "could not save the library: %s\n", saved.error().text().c_str());
    }
    // Commands identify against a library loaded (or opened read-only) from its file, never
    // against one just built track by track, whose lists lie wherever their growth left them.
    const char* dir = std::getenv("VANTORELL_BENCH_DIR");
    const fs::path file = fs::path(dir && *dir ? dir : fs::temp_directory_path().c_str()) /
                          ("bench-identify-" + std::to_string(tracks) + (edits ? "-edits" : "") + ".vantorell");
    fs::remove(file);
    if (auto saved = lib.index.save(file); !saved) {
        std::fprintf(stderr, "could not save the library: %s\n", saved.error().text().c_str());
        std::exit(1);
    }
    auto loaded = Index::load(file);
    auto view = IndexView::open(file);
    fs::remove(file);  // the mapping stays
    if (!loaded || !view) {
        std::fprintf(stderr, "could not open the library: %s\n",
                     (loaded ? view.error() : loaded.error()).text().c_str());
        std::exit(1);
    }
    lib.index = std::move(*loaded);
    lib.view = std::make_unique<IndexView>(std::move(*view));
    return lib;
}

// The process's own counts, which load on the machine changes little (unlike the wall clock).
struct Usage {
    double user_s = 0.0;
    double system_s = 0.0;
    double minor_faults = 0.0;

    static Usage now() {
        rusage u{};
        ::getrusage(RUSAGE_SELF, &u);
        const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
        return {seconds(u.ru_utime), seconds(u.ru_stime), static_cast<double>(u.ru_minflt)};
    }
};

// The library saved and opened read-only, as the commands that match a recording open it.
template <bool kView, bool kEdits = false>
void IdentifyOneHour(benchmark::State& state) {
    const std::size_t tracks = static_cast<std::size_t>(state.range(0));
    const Library& lib = library(tracks, kEdits);
    const IdentifyParams params;
    std::size_t segments = 0;
    Usage used;
    for (auto _ : state) {
        const Usage start = Usage::now();
        Tracklist list;
        if constexpr (kView) {
            list = identify::identify(*lib.view, lib.recording, lib.duration_ms, params);
        } else {
            list = identify::identify(lib.index, lib.recording, lib.duration_ms, params);
        }
        segments = list.segments.size();
        benchmark::DoNotOptimize(list.segments.data());
        const Usage end = Usage::now();
        used.user_s += end.user_s - start.user_s;
        used.system_s += end.system_s - start.system_s;
        used.minor_faults += end.minor_faults - start.minor_faults;
        if constexpr (kView) {
            state.PauseTiming();
            // The view must name what the loaded index names.
            if (list != identify::identify(lib.index, lib.recording, lib.duration_ms, params)) {
                state.SkipWithError("the read-only view gave another tracklist");
            }
            state.ResumeTiming();
        }
    }
    state.counters["segments"] = static_cast<double>(segments);
    state.counters["postings"] = static_cast<double>(lib.index.fingerprint_count());
    state.counters["recording_prints"] = static_cast<double>(lib.recording.size());
    // CPU seconds and page faults of the identification alone (every thread), per run.
    const double runs = static_cast<double>(state.iterations());
    state.counters["cpu_user_s"] = used.user_s / runs;
    state.counters["cpu_system_s"] = used.system_s / runs;
    state.counters["minor_faults"] = used.minor_faults / runs;
    state.counters["x_realtime"] = benchmark::Counter(
        static_cast<double>(lib.duration_ms) / 1000.0 * static_cast<double>(state.iterations()),
        benchmark::Counter::kIsRate);
}
BENCHMARK(IdentifyOneHour<false>)->Name("IdentifyOneHour")->Arg(1000)->Arg(10000)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();
// The same through the library file opened read-only (the view is opened before timing starts).
BENCHMARK(IdentifyOneHour<true>)->Name("IdentifyOneHourView")->Arg(1000)->Arg(10000)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();
// Every played track filed beside an intro edit of itself: the versions are told apart in every
// window, and the library is read once more for that.
BENCHMARK(IdentifyOneHour<false, true>)->Name("IdentifyOneHourEdits")->Arg(1000)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
