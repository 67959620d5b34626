// Reading a file the way fingerprinting does: decode, mix down and convert to 11025 Hz mono, for
// ten-minute files of the common formats, as a multiple of real time on one core. Next to each,
// FFmpeg's own decode-only speed of the same file (`ffmpeg -threads 1 -i F -f null -`) on the same
// core, measured in the same run.
//
// The source is ten minutes of real music when the singularity-music package is installed
// (/usr/share/games/singularity/music), else pink noise with tones. The files are made once and
// kept in $TMPDIR/vantorell-bench-decode.
#include <sched.h>

#include <chrono>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>

#include "audio/decode.h"
#include "audio/resample.h"
#include "testing/testing.h"

namespace {

namespace fs = std::filesystem;
using vantorell_testing::quote;
using vantorell_testing::shell;

// Only the sox branch of source() reads this; the generated source spells the same 600 inside its
// filter strings, so a change of length has to be made in both places.
constexpr double seconds_of_audio = 600.0;
// main() sets this before any benchmark runs, and decode_chain() puts it into FFmpeg's taskset
// prefix.
int pinned_cpu = 0;

const fs::path& folder() {
    static const fs::path dir = fs::temp_directory_path() / "vantorell-bench-decode";
    return dir;
}

// A failing command ends the whole process with status 1, so callers go on only after success and
// need no check of their own.
void must(const std::string& command) {
    const auto r = shell(command);
    if (r.exit_code != 0) {
        std::fprintf(stderr, "failed: %s\n%s\n", command.c_str(), r.err.c_str());
        std::exit(1);
    }
}

// Ten minutes of 44100 Hz stereo (or 48000 Hz) as a WAV file.
fs::path source(int rate) {
    const fs::path wav = folder() / ("source-" + std::to_string(rate) + ".wav");
    // Existence alone decides reuse: a changed recipe or length takes effect only once the old
    // file is deleted.
    if (fs::exists(wav)) return wav;
    fs::create_directories(folder());
    const fs::path music = "/usr/share/games/singularity/music";
    std::string command;
    if (fs::is_directory(music)) {
        // The cd comes first because the unquoted *.ogg must expand inside the music folder. sox
        // joins the tracks in glob order, and trim keeps the first 600 s of the joined audio.
        command = "cd " + quote(music.string()) + " && sox *.ogg -r " + std::to_string(rate) + " -c 2 -b 16 " + quote(wav.string()) + " trim 0 " +
                  std::to_string(static_cast<int>(seconds_of_audio));
    } else {
        command = "ffmpeg -v error -y -f lavfi -i 'anoisesrc=color=pink:amplitude=0.2:r=" + std::to_string(rate) + ":d=600' -f lavfi -i 'sine=f=440:r=" +
                  std::to_string(rate) + ":d=600' -filter_complex amix=inputs=2,aformat=channel_layouts=stereo -c:a pcm_s16le " + quote(wav.string());
    }
    must(command);
    return wav;
}

// The source is asked for only when the encoded file is absent, so a run with every encoding in
// place never makes the WAV. Like the source, an existing file is reused whatever the options say.
fs::path encoded(const std::string& name, int rate, const std::string& options) {
    const fs::path file = folder() / name;
    if (!fs::exists(file)) must("ffmpeg -v error -y -i " + quote(source(rate).string()) + " " + options + " " + quote(file.string()));
    return file;
}

// Seconds of 11025 Hz output, or the error's text.
std::expected<double, std::string> run_chain(const fs::path& file) {
    using namespace vantorell_audio;
    auto reader = decode::Reader::open(file);
    if (!reader) return std::unexpected(reader.error().text());
    // The input rate comes from the opened file, and one resampler serves all its chunks, so the
    // stream is converted as a whole and not restarted every 8192 frames.
    auto resampler = resample::Resampler::create(reader->sample_rate, 11025);
    std::size_t outputs = 0;
    for (;;) {
        auto chunk = reader->read_chunk(8192);
        if (!chunk) return std::unexpected(chunk.error().text());
        // Two layers are checked: the outer one holds a decoding error, while an empty inner one
        // means the end of the file.
        if (!*chunk) break;
        const std::vector<float> mono = downmix_mono(**chunk, reader->channels);
        outputs += resampler->process(mono)->size();
    }
    // What the resampler still holds comes out here; without this call the tail would be missing
    // from the count.
    outputs += resampler->finish()->size();
    benchmark::DoNotOptimize(outputs);
    // The length is measured from what came out, not assumed: 6,615,000 samples / 11025 = 600 s.
    return static_cast<double>(outputs) / 11025.0;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void decode_chain(benchmark::State& state, const fs::path& file) {
    double audio = 0.0, ours = 0.0, theirs = 0.0;
    const std::string ffmpeg = "taskset -c " + std::to_string(pinned_cpu) + " ffmpeg -v error -threads 1 -i " + quote(file.string()) + " -f null -";
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        const auto result = run_chain(file);
        const double elapsed = seconds_since(start);
        if (!result) {
            // Leaving here also skips the counters, which would otherwise be computed from an
            // incomplete run.
            state.SkipWithError(result.error().c_str());
            return;
        }
        audio = *result;
        ours += elapsed;
        // Only the chain's own time is reported, which relies on UseManualTime() at registration;
        // the FFmpeg run below stays out of it. FFmpeg's figure includes starting the shell and
        // the process.
        state.SetIterationTime(elapsed);

        start = std::chrono::steady_clock::now();
        must(ffmpeg);
        theirs += seconds_since(start);
    }
    const double n = static_cast<double>(state.iterations());
    // audio is the length of one pass, so it is multiplied by the passes: 600 s * 3 / 4.5 s gives
    // 400. In the last counter, a value above 1 means the chain took less time than FFmpeg.
    state.counters["ours_x_realtime"] = audio * n / ours;
    state.counters["ffmpeg_x_realtime"] = audio * n / theirs;
    state.counters["ours_vs_ffmpeg"] = theirs / ours;
}

void resampler_only(benchmark::State& state, std::uint32_t from) {
    std::vector<float> input(from * 10);
    // A repeatable scramble of the index, scaled to [-1, 1): i = 0 gives -1, and i = 1 gives 31153
    // / 32768 - 1, about -0.049.
    for (std::size_t i = 0; i < input.size(); ++i) input[i] = static_cast<float>((i * 2654435761u) % 65536) / 32768.0f - 1.0f;
    for (auto _ : state) {
        auto r = vantorell_audio::resample::Resampler::create(from, 11025);
        std::size_t n = 0;
        for (std::size_t i = 0; i < input.size(); i += 8192) {
            // The last piece is shorter: at 44100 Hz, 441,000 samples make 53 full pieces and one
            // of 6824.
            n += r->process(std::span<const float>(input).subspan(i, std::min<std::size_t>(8192, input.size() - i)))->size();
        }
        n += r->finish()->size();
        benchmark::DoNotOptimize(n);
    }
    state.counters["x_realtime"] = benchmark::Counter(10.0 * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

} // namespace

int main(int argc, char** argv) {
    // One core for everything, including the FFmpeg runs.
    cpu_set_t set;
    CPU_ZERO(&set);
    // Takes the lowest CPU the process is allowed to use, which under a restricted mask need not
    // be 0. If the query fails, pinned_cpu stays 0.
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
            if (CPU_ISSET(cpu, &set)) {
                pinned_cpu = cpu;
                break;
            }
        }
    }
    // The set still holds every permitted CPU, so it is emptied before the chosen one is added.
    CPU_ZERO(&set);
    CPU_SET(pinned_cpu, &set);
    sched_setaffinity(0, sizeof set, &set);

    // Encoding happens here, before the benchmarks run and outside their timing, even for files
    // that a command-line filter leaves out. The first missing 44100 Hz encoding makes the source
    // that the others share.
    const std::pair<const char*, fs::path> files[] = {
        {"mp3_320k", encoded("music.mp3", 44100, "-c:a libmp3lame -b:a 320k")},
        {"aac_256k", encoded("music.m4a", 44100, "-c:a aac -b:a 256k")},
        {"flac", encoded("music.flac", 44100, "-c:a flac")},
        {"vorbis_q6", encoded("music.ogg", 44100, "-c:a libvorbis -q:a 6")},
        {"flac_48k", encoded("music-48k.flac", 48000, "-c:a flac")},
    };
    for (const auto& [name, file] : files) {
        // The iteration count is fixed because every iteration also pays for an FFmpeg run that
        // the manual time doesn't show.
        benchmark::RegisterBenchmark((std::string("DecodeTo11025Mono/") + name).c_str(), decode_chain, file)
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond)
            ->Iterations(3);
    }
    benchmark::RegisterBenchmark("Resample/44100_to_11025", resampler_only, 44100)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("Resample/48000_to_11025", resampler_only, 48000)->Unit(benchmark::kMillisecond);

    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
}
