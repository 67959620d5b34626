// The Sets tab's and the export row's work on the window thread:
//
//   RekordboxImport   a rekordbox export of 50,000 tracks (about 37 MB, 20 playlists, one history
//                     of 30 plays) chosen in the file dialog: from the frame that takes the
//                     dialog's answer (the file is read and parsed on a thread) to the frame that
//                     replaces the tracklist, saves its sidecars and draws the Tracks tab with the
//                     new rows (headless ImGui), and the longest window-thread frame meanwhile.
//                     Anchors: the file's sized read alone, and read plus parse.
//   ListSets          list_sets of a folder of 200 takes (WAV and FLAC), half of them with
//                     levelled copies, sidecars and clip markers, page cache warm. Anchor: the
//                     folder listed with lstat of every entry, the floor of any listing.
//   BeingRecorded     what the tab adds to a listing of those 200 takes: each asked whether it is
//                     being recorded (an open, a shared lock tried, a close). Same anchor.
//   TracklistImage    write_tracklist_image with 19 segments (the tallest card). Anchor: libpng
//                     encoding the same pixels alone, with the card's settings.
//
//   bench_sets [--benchmark_filter=...]
//
// Times are wall-clock per iteration; the window thread's budget is 1 s for the import (now a
// frame's worth: see longest_frame_ms) and 100 ms for each of the others.
#include <benchmark/benchmark.h>
#include <png.h>
#include <sys/stat.h>

#include <dirent.h>
#include <fcntl.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "audio/decode.h"
#include "capture/device_fake.h"
#include "capture/record.h"
#include "library/export.h"
#include "library/history.h"
#include "base/file.h"
#include "testing/testing.h"
#include "ui/app.h"
#include "ui/files/card.h"
#include "ui/testing/frame_testing.h"
#include "ui/files/sets.h"

namespace {

namespace fs = std::filesystem;
using namespace vantorell_ui;

// --- rekordbox ---

// A collection entry as rekordbox writes one: every attribute, a tempo and a few cue points.
void write_track(std::string& out, std::size_t id) {
    out += fmt::format(
        "    <TRACK TrackID=\"{0}\" Name=\"Title of record {0} (Extended Mix)\" Artist=\"Artist {1} &amp; Friend\" "
        "Composer=\"\" Album=\"Release {2}\" Grouping=\"\" Genre=\"Deep House\" Kind=\"FLAC File\" Size=\"{3}\" "
        "TotalTime=\"{4}\" DiscNumber=\"0\" TrackNumber=\"{5}\" Year=\"2019\" AverageBpm=\"122.00\" "
        "DateAdded=\"2024-02-11\" BitRate=\"1411\" SampleRate=\"44100\" Comments=\"\" PlayCount=\"{6}\" Rating=\"0\" "
        "Location=\"file://localhost/Users/dj/Music/Collection/Artist%20{1}/Release%20{2}/{5:02}%20Title%20of%20record%20{0}.flac\" "
        "Remixer=\"\" Tonality=\"8A\" Label=\"Label {7}\" Mix=\"Extended Mix\">\n"
        "      <TEMPO Inizio=\"0.081\" Bpm=\"122.00\" Metro=\"4/4\" Battito=\"1\"/>\n"
        "      <POSITION_MARK Name=\"Drop\" Type=\"0\" Start=\"63.032\" Num=\"0\" Red=\"40\" Green=\"226\" Blue=\"20\"/>\n"
        "    </TRACK>\n",
        id, id % 3000, id % 9000, 40'000'000 + id, 300 + id % 240, id % 12 + 1, id % 7, id % 400);
}

// The export file: 50,000 tracks, 20 playlists of 500 tracks and one history of 30 plays.
fs::path rekordbox_export(const fs::path& folder) {
    const fs::path path = folder / "rekordbox.xml";
    std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<DJ_PLAYLISTS Version=\"1.0.0\">\n"
                      "  <PRODUCT Name=\"rekordbox\" Version=\"6.8.4\" Company=\"AlphaTheta\"/>\n"
                      "  <COLLECTION Entries=\"50000\">\n";
    for (std::size_t id = 1; id <= 50'000; ++id) write_track(out, id);
    out += "  </COLLECTION>\n  <PLAYLISTS>\n    <NODE Type=\"0\" Name=\"ROOT\" Count=\"21\">\n";
    for (std::size_t p = 0; p < 20; ++p) {
        out += fmt::format("      <NODE Name=\"Crate {}\" Type=\"1\" KeyType=\"0\" Entries=\"500\">\n", p);
        for (std::size_t i = 0; i < 500; ++i) out += fmt::format("        <TRACK Key=\"{}\"/>\n", 1 + (p * 2477 + i * 97) % 50'000);
        out += "      </NODE>\n";
    }
    out += "      <NODE Name=\"HISTORY 2026-03-05\" Type=\"1\" KeyType=\"0\" Entries=\"30\">\n";
    for (std::size_t i = 0; i < 30; ++i) out += fmt::format("        <TRACK Key=\"{}\"/>\n", 1 + i * 1601 % 50'000);
    out += "      </NODE>\n    </NODE>\n  </PLAYLISTS>\n</DJ_PLAYLISTS>\n";
    vantorell_testing::write_file(path, out);
    return path;
}

// The program without a window, its dialogs answered from a script.
struct Window : frame_testing::HeadlessApp {
    Window() {
        start();
        app->tab = 1;
        app->take = home.path() / "set.wav";
        app->show_history = true;
        for (int i = 0; i < 5; ++i) frame();  // the layout settles
    }
};

// Wall time from the dialog's answer to the frame that shows the rows; the counter
// longest_frame_ms is the longest single frame meanwhile, the window thread's share.
void RekordboxImport(benchmark::State& state) {
    Window window;
    const fs::path file = rekordbox_export(window.home.path());
    state.counters["file_MB"] = static_cast<double>(fs::file_size(file)) / 1e6;
    double longest_ms = 0;
    const auto timed_frame = [&] {
        const auto start = std::chrono::steady_clock::now();
        window.frame();
        longest_ms = std::max(longest_ms, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    };
    for (auto _ : state) {
        state.PauseTiming();
        window.app->show_history = true;
        window.app->import_rekordbox = true;
        window.host.answers.push_back(file);
        window.frame();  // the dialog opens
        state.ResumeTiming();
        timed_frame();  // its answer: the export goes to a thread
        while (window.app->rekordbox_read) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            timed_frame();  // the frames drawn while it is read, until one shows the rows
        }
        state.PauseTiming();
        if (!window.app->tracklist || window.app->tracklist->segments.size() != 30) {
            state.SkipWithError(("the import did not give 30 rows: " + window.app->status.value_or("")).c_str());
            break;
        }
        window.app->tracklist.reset();
        state.ResumeTiming();
    }
    state.counters["longest_frame_ms"] = longest_ms;
}

void RekordboxReadAlone(benchmark::State& state) {
    vantorell_testing::TempDir folder;
    const fs::path file = rekordbox_export(folder.path());
    for (auto _ : state) {
        auto bytes = vantorell_base::read_capped(file);
        benchmark::DoNotOptimize(bytes);
    }
}

void RekordboxReadAndParse(benchmark::State& state) {
    vantorell_testing::TempDir folder;
    const fs::path file = rekordbox_export(folder.path());
    for (auto _ : state) {
        auto bytes = vantorell_base::read_capped(file);
        auto plays = vantorell_library::history::parse_rekordbox_xml(*bytes);
        if (!plays || plays->size() != 30) state.SkipWithError("the export did not give 30 plays");
        benchmark::DoNotOptimize(plays);
    }
}

// --- the takes folder ---

// An hour's tracklist: twenty records of three minutes.
vantorell_fingerprint::Tracklist twenty_tracks() {
    vantorell_fingerprint::Tracklist list;
    for (std::uint64_t i = 0; i < 20; ++i) {
        vantorell_fingerprint::Segment s;
        s.start_ms = i * 180'000;
        s.end_ms = s.start_ms + 180'000;
        s.artist = fmt::format("Artist {}", i);
        s.title = fmt::format("Title of record {}", i);
        s.index = static_cast<std::uint32_t>(i + 1);
        s.confidence = 1.0f;
        s.votes = 5;
        list.segments.push_back(std::move(s));
    }
    list.mix_duration_ms = 20 * 180'000;
    return list;
}

struct TakesFolder {
    vantorell_testing::TempDir folder;

    TakesFolder() {
        const auto list = twenty_tracks();
        const fs::path wav = folder.path() / "one.wav";
        const fs::path flac = folder.path() / "one.flac";
        vantorell_testing::must(fmt::format("sox -q -n -r 44100 -c 2 -b 16 {} synth 2 sine 440", wav.string()));
        vantorell_testing::must(fmt::format("sox -q -n -r 44100 -c 2 -b 16 {} synth 2 sine 440", flac.string()));
        for (int i = 0; i < 200; ++i) {
            const bool is_flac = i % 4 == 3;
            const std::string stem = fmt::format("set-{}", i + 1);
            const fs::path take = folder.path() / (stem + (is_flac ? ".flac" : ".wav"));
            fs::copy_file(is_flac ? flac : wav, take);
            if (i % 2 == 1) continue;
            // Half of them processed: a levelled copy, the tracklist files of both, an MP3 copy
            // and a clip marker.
            const fs::path leveled = folder.path() / (stem + ".leveled.wav");
            fs::copy_file(wav, leveled);
            (void)vantorell_library::exports::write_sidecars(take, list);
            (void)vantorell_library::exports::write_sidecars(leveled, list);
            vantorell_testing::write_file(folder.path() / (stem + ".mp3"), "x");
            vantorell_testing::write_file(folder.path() / (stem + ".clip"), "93500\n");
        }
        fs::remove(wav);
        fs::remove(flac);
    }
};

void ListSets(benchmark::State& state) {
    TakesFolder takes;
    (void)sets::list_sets(takes.folder.path());  // warm
    for (auto _ : state) {
        auto rows = sets::list_sets(takes.folder.path());
        if (rows.size() != 200) state.SkipWithError("not 200 takes");
        benchmark::DoNotOptimize(rows);
    }
}

void ListFolderWithLstat(benchmark::State& state) {
    TakesFolder takes;
    for (auto _ : state) {
        std::size_t n = 0;
        DIR* dir = ::opendir(takes.folder.path().c_str());
        while (const dirent* entry = ::readdir(dir)) {
            struct stat st{};
            if (::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) ++n;
        }
        ::closedir(dir);
        benchmark::DoNotOptimize(n);
    }
}

void BeingRecorded(benchmark::State& state) {
    TakesFolder takes;
    const auto rows = sets::list_sets(takes.folder.path());
    for (auto _ : state) {
        std::size_t recording = 0;
        for (const auto& row : rows) recording += vantorell_capture::being_recorded(row.path) ? 1 : 0;
        if (recording != 0) state.SkipWithError("a take is seen as being recorded");
        benchmark::DoNotOptimize(recording);
    }
}

// One take's header through the audio reader, which list_sets uses for a take without a sidecar.
void ReaderOpen(benchmark::State& state, const char* extension, int seconds) {
    vantorell_testing::TempDir folder;
    const fs::path take = folder.path() / fmt::format("set.{}", extension);
    vantorell_testing::must(fmt::format("sox -q -n -r 44100 -c 2 -b 16 {} synth {} sine 440", take.string(), seconds));
    for (auto _ : state) {
        auto reader = vantorell_audio::decode::Reader::open(take);
        if (!reader || !reader->frames) state.SkipWithError("the reader did not open the take");
        benchmark::DoNotOptimize(reader);
    }
}

// --- the image ---

vantorell_fingerprint::Tracklist nineteen_tracks() {
    vantorell_fingerprint::Tracklist list;
    for (std::uint64_t i = 0; i < 19; ++i) {
        vantorell_fingerprint::Segment s;
        s.start_ms = i * 231'000;
        s.end_ms = s.start_ms + 231'000;
        s.artist = fmt::format("Artist with a longer name {}", i);
        s.title = fmt::format("Title of record {} (Extended Mix)", i);
        s.index = static_cast<std::uint32_t>(i + 1);
        s.confidence = 1.0f;
        s.votes = 5;
        list.segments.push_back(std::move(s));
    }
    list.mix_duration_ms = 19 * 231'000;
    return list;
}

void TracklistImage(benchmark::State& state) {
    vantorell_testing::TempDir folder;
    const auto list = nineteen_tracks();
    for (auto _ : state) {
        auto written = card::write_tracklist_image(folder.path() / "set.wav", list, "Friday at the Harbour", "5 Mar 2026");
        if (!written) state.SkipWithError(written.error().c_str());
    }
}

void PngEncodeAlone(benchmark::State& state) {
    vantorell_testing::TempDir folder;
    const auto written = card::write_tracklist_image(folder.path() / "set.wav", nineteen_tracks(), "Friday at the Harbour",
                                                     "5 Mar 2026");
    if (!written) {
        state.SkipWithError(written.error().c_str());
        return;
    }
    // The card's own pixels, read back.
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    png_image_begin_read_from_file(&image, written->c_str());
    image.format = PNG_FORMAT_RGBA;
    std::vector<std::uint8_t> pixels(PNG_IMAGE_SIZE(image));
    png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr);
    std::vector<std::uint8_t> out(PNG_IMAGE_PNG_SIZE_MAX(image));
    for (auto _ : state) {
        png_image encode{};
        encode.version = PNG_IMAGE_VERSION;
        encode.width = image.width;
        encode.height = image.height;
        encode.format = PNG_FORMAT_RGBA;
        encode.flags = PNG_IMAGE_FLAG_FAST;  // as the card writes it
        png_alloc_size_t size = out.size();
        if (png_image_write_to_memory(&encode, out.data(), &size, 0, pixels.data(), 0, nullptr) == 0) {
            state.SkipWithError("libpng refused");
        }
        benchmark::DoNotOptimize(size);
    }
}

BENCHMARK(RekordboxImport)->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(RekordboxReadAlone)->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(RekordboxReadAndParse)->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(ListSets)->Unit(benchmark::kMillisecond)->Iterations(50);
BENCHMARK(ListFolderWithLstat)->Unit(benchmark::kMillisecond)->Iterations(50);
BENCHMARK(BeingRecorded)->Unit(benchmark::kMillisecond)->Iterations(50);
BENCHMARK_CAPTURE(ReaderOpen, wav_2s, "wav", 2)->Unit(benchmark::kMillisecond)->Iterations(200);
BENCHMARK_CAPTURE(ReaderOpen, wav_600s, "wav", 600)->Unit(benchmark::kMillisecond)->Iterations(50);
BENCHMARK_CAPTURE(ReaderOpen, aiff_2s, "aiff", 2)->Unit(benchmark::kMillisecond)->Iterations(200);
BENCHMARK_CAPTURE(ReaderOpen, flac_2s, "flac", 2)->Unit(benchmark::kMillisecond)->Iterations(200);
BENCHMARK(TracklistImage)->Unit(benchmark::kMillisecond)->Iterations(30);
BENCHMARK(PngEncodeAlone)->Unit(benchmark::kMillisecond)->Iterations(30);

} // namespace

BENCHMARK_MAIN();
