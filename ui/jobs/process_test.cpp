/*
 * Runs whole process jobs on generated audio and checks their messages, the files they leave and
 * the notes they carry. Each suite builds its recordings once in a shared folder, and a test
 * copies what it needs into a folder of its own, so the exact list of files left there can be
 * compared. The library path and the service endpoint are overridden before a job starts and stay
 * so until the test ends. Results are measured with outside programs (sox, ffmpeg, ffprobe, flac,
 * jq, cueprint), which must be installed.
 */
#include "ui/jobs/process.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <ebur128.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/text.h"
#include "library/export.h"
#include "library/indexing.h"
#include "library/indexing_fixtures.h"
#include "online/server_testing.h"
#include "testing/testing.h"
#include "ui/jobs/jobs_testing.h"

namespace vantorell_ui::jobs {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace testing;
using vantorell_audio::AudioFormat;
using vantorell_library::fixtures::make_music;
using vantorell_online::testing::closed_url;
using vantorell_online::testing::EndpointOverride;
using vantorell_online::testing::ReplyServer;
using vantorell_testing::must;
using vantorell_testing::quote;
using vantorell_testing::run;
using vantorell_testing::TempDir;

// Integrated loudness by libebur128, of the file as ffmpeg decodes it.
double integrated_lufs(const fs::path& path) {
    // The output is forced to stereo 32-bit floats at 44100 Hz because ebur128_init below is told
    // exactly that; change one and the other must follow, or the loudness comes out wrong.
    const auto decoded = run({"ffmpeg", "-nostdin", "-v", "error", "-i", path.string(), "-ac", "2", "-ar", "44100",
                              "-f", "f32le", "-c:a", "pcm_f32le", "-"});
    EXPECT_EQ(decoded.exit_code, 0) << decoded.err;
    std::vector<float> samples(decoded.out.size() / sizeof(float));
    std::memcpy(samples.data(), decoded.out.data(), samples.size() * sizeof(float));
    ebur128_state* state = ebur128_init(2, 44100, EBUR128_MODE_I);
    // The library counts frames, not samples: one second of stereo is 88200 floats but 44100
    // frames, hence the division by two.
    ebur128_add_frames_float(state, samples.data(), samples.size() / 2);
    double lufs = 0;
    ebur128_loudness_global(state, &lufs);
    ebur128_destroy(&state);
    return lufs;
}

// Asks ffprobe for one field of the first audio stream. The CSV output ends in a newline and
// sometimes a comma, which are stripped so that "320000\n" compares equal to "320000".
std::string probe(const fs::path& path, const char* entry) {
    const auto result = run({"ffprobe", "-v", "error", "-select_streams", "a:0", "-show_entries",
                             std::string("stream=") + entry, "-of", "csv=p=0", path.string()});
    EXPECT_EQ(result.exit_code, 0) << result.err;
    std::string out = result.out;
    while (!out.empty() && (out.back() == '\n' || out.back() == ',')) out.pop_back();
    return out;
}

// Sorted because directory iteration has no fixed order, so expected lists must be sorted too.
// Subfolders are listed by name like files, but not entered.
std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename());
    std::ranges::sort(names);
    return names;
}

// Gives "artist/title" for each segment. A missing tracklist and one without segments both give an
// empty list, so tests that care about the difference check has_value.
std::vector<std::string> titles(const std::optional<vantorell_fingerprint::Tracklist>& list) {
    std::vector<std::string> out;
    if (list) {
        for (const auto& s : list->segments) out.push_back(s.artist + "/" + s.title);
    }
    return out;
}

// A library of three records, and a take in which the first two are played back to back.
class Take : public ::testing::Test {
protected:
    // Indexing is done once for the whole suite. Tests must leave the shared files as they are,
    // since later tests read the same ones.
    static void SetUpTestSuite() {
        shared_ = new TempDir;
        const fs::path music = *shared_ / "music";
        make_music(music / "first.flac", 41, 16.0, "-metadata artist=A -metadata title=First");
        make_music(music / "second.flac", 42, 16.0, "-metadata artist=B -metadata title=Second");
        // This record gets no tags and is not part of the set, so a correct match names only the
        // first two.
        make_music(music / "other.flac", 43, 16.0);
        auto report = vantorell_library::index_library(music, library(), 900, {});
        ASSERT_TRUE(report) << report.error().text();
        // Given several inputs, sox joins them end to end, which puts the change of record where
        // the first file ends.
        must("sox " + quote((music / "first.flac").string()) + " " + quote((music / "second.flac").string()) + " " +
             quote((*shared_ / "set.wav").string()));
        // A quiet recording to keep the notes' cases quick.
        must("sox -n -r 44100 -c 2 " + quote((*shared_ / "short.wav").string()) + " synth 3 sine 440 vol 0.1");
    }
    static void TearDownTestSuite() { delete shared_; }
    static fs::path library() { return *shared_ / "library.vantorell"; }

    // A copy of a shared recording in this test's own folder.
    fs::path take(const char* name = "set.wav") {
        // The copy is called set.wav whatever its source, so expected output names stay the same.
        // copy_file throws if the target exists, so this can be called once per test.
        fs::copy_file(*shared_ / name, dir / "set.wav");
        return dir / "set.wav";
    }

    // GoogleTest builds a new fixture object for each test, so this folder starts out fresh and
    // holds only that test's files.
    TempDir dir;
    static inline TempDir* shared_ = nullptr;
};

TEST_F(Take, FlacRunLevelsCopiesNamesAndWritesTheSidecars) {
    // Set before the job starts, because the job looks up the library path while it runs. It has
    // to be a named variable: a temporary would end its override at once.
    const LibraryOverride where(library());
    const fs::path set = take();
    Job job = Job::process(set, std::nullopt, AudioFormat::Flac);
    const auto all = collect(job);
    // `done` refers to the last element of `all`, so `all` must stay alive and unchanged while
    // `done` is used.
    const auto& done = final_of<Processed>(all);

    EXPECT_EQ(done.path, dir / "set.leveled.flac");
    EXPECT_EQ(done.note, std::nullopt);
    ASSERT_TRUE(done.loudness);
    // This is the leveller's own figure. The file itself is measured separately below, with the
    // same range of -14.5 to -13.5.
    EXPECT_NEAR(done.loudness->lufs_out, -14.0, 0.5);
    EXPECT_EQ(titles(done.tracklist), (std::vector<std::string>{"A/First", "B/Second"}));
    // The list is exact, so a leftover temporary file would fail the test as surely as a missing
    // sidecar.
    EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"set.leveled.cue", "set.leveled.flac", "set.leveled.json",
                                                       "set.leveled.mp3", "set.leveled.txt", "set.wav"}));

    // The levelled file, by independent tools.
    const auto flac = dir / "set.leveled.flac";
    // flac -t decodes the whole file and reports damage through its exit code.
    EXPECT_EQ(run({"flac", "-t", "-s", flac.string()}).exit_code, 0);
    EXPECT_NEAR(integrated_lufs(flac), -14.0, 0.5);
    // The copy: 320 kbit/s stereo MP3.
    const auto mp3 = dir / "set.leveled.mp3";
    EXPECT_EQ(probe(mp3, "codec_name"), "mp3");
    EXPECT_EQ(probe(mp3, "bit_rate"), "320000");
    EXPECT_EQ(probe(mp3, "channels"), "2");
    // The sidecars.
    const auto titles_by_jq =
        run({"jq", "-r", "[.segments[].title] | join(\",\")", (dir / "set.leveled.json").string()});
    EXPECT_EQ(titles_by_jq.exit_code, 0) << titles_by_jq.err;
    EXPECT_EQ(titles_by_jq.out, "First,Second\n");
    const auto cue = run({"cueprint", "-t", "%t\n", (dir / "set.leveled.cue").string()});
    EXPECT_EQ(cue.exit_code, 0) << cue.err;
    EXPECT_NE(cue.out.find("First"), std::string::npos) << cue.out;
    EXPECT_NE(cue.out.find("Second"), std::string::npos) << cue.out;
    // Compares the text file with the tracklist in the final message, so the two cannot drift
    // apart.
    EXPECT_EQ(vantorell_testing::read_file(dir / "set.leveled.txt"),
              vantorell_library::exports::format_plain(*done.tracklist));

    // The messages, in order.
    const auto texts = progress_texts(all);
    ASSERT_GE(texts.size(), 4u);
    EXPECT_EQ(texts.front(), "leveling " + set.string());
    // The search starts at the second text: the first is "leveling " plus the path, which differs
    // from the repeated label and would end the search at once.
    const auto leveling_end = std::find_if(texts.begin() + 1, texts.end(),
                                           [](const std::string& t) { return t != "Leveling the take"; });
    // An index of 1 would mean that levelling sent no progress of its own after the opening
    // message.
    EXPECT_GT(leveling_end - texts.begin(), 1);
    // Must hold before `leveling_end` is dereferenced on the next line.
    ASSERT_GE(texts.end() - leveling_end, 2);
    EXPECT_EQ(*leveling_end, "Writing the 320 kbps copy");
    const auto copy_end = std::find_if(leveling_end, texts.end(),
                                       [](const std::string& t) { return t != "Writing the 320 kbps copy"; });
    EXPECT_GT(copy_end - leveling_end, 3) << "the copy tells how far it has come";
    EXPECT_TRUE(std::all_of(copy_end, texts.end(),
                            [](const std::string& t) { return t == "Matching the recording against the library"; }));
    // Levelling climbs to 1, and so does the reading of the take for matching.
    const auto climbs_to_one = [&](std::size_t from, std::size_t to) {
        // Fractions may repeat but not fall. An empty range leaves `last` at 0 and fails the
        // closing check, so a step that sent nothing does not pass unnoticed.
        float last = 0;
        for (std::size_t i = from; i < to; ++i) {
            const float fraction = std::get<Progress>(all[i]).fraction;
            EXPECT_GE(fraction, last) << i;
            last = fraction;
        }
        EXPECT_EQ(last, 1.0f);
    };
    // Positions in `texts` serve as positions in `all` too, because every message before the final
    // one is expected to be Progress; std::get throws if one is not.
    const auto copy_at = static_cast<std::size_t>(leveling_end - texts.begin());
    const auto match_at = static_cast<std::size_t>(copy_end - texts.begin());
    climbs_to_one(1, copy_at);
    // The copy's bar starts again from 0 and climbs to 1 as the copy is written.
    EXPECT_EQ(std::get<Progress>(all[copy_at]).fraction, 0.0f);
    climbs_to_one(copy_at, match_at);
    // The upper bound is exclusive, so size minus one leaves out the final Processed message,
    // which has no fraction.
    climbs_to_one(match_at, all.size() - 1);
    // match_library sends one message at 0 itself, so more than two means that at least two came
    // from reading the take.
    EXPECT_GT(all.size() - 1 - match_at, 2u) << "the matching read tells where it is";
}

TEST_F(Take, Mp3RunEncodesTheLevelledWavAndRemovesIt) {
    const LibraryOverride where(library());
    const fs::path set = take();
    Job job = Job::process(set, std::nullopt, AudioFormat::Mp3);
    const auto all = collect(job);
    const auto& done = final_of<Processed>(all);
    EXPECT_EQ(done.path, dir / "set.leveled.mp3");
    EXPECT_EQ(done.note, std::nullopt);
    EXPECT_EQ(titles(done.tracklist), (std::vector<std::string>{"A/First", "B/Second"}));
    // set.leveling.wav is not in the list, which shows that the intermediate file was removed once
    // the MP3 had been written.
    EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"set.leveled.cue", "set.leveled.json", "set.leveled.mp3",
                                                       "set.leveled.txt", "set.wav"}));
    EXPECT_EQ(probe(done.path, "bit_rate"), "320000");
    EXPECT_NEAR(integrated_lufs(done.path), -14.0, 0.5);
}

TEST_F(Take, NotesOfTheNamingAndTheCopy) {
    const std::string empty_library = "the library is empty \u2014 index the folder you play from";
    const std::string copy_refused = "The leveled audio is ready. The 320 kbps copy was not written: could not write ";
    struct Case {
        const char* name;
        bool empty_library;      // an indexed library without tracks, else the shared one
        bool no_library;         // no library file at all
        bool block_copy;         // a folder named set.leveled.mp3
        std::string note_start;  // what the note begins with
        bool copy_note;          // the copy sentence ends the note
        // Sorted like the output of names_in. In the rows that block the copy, set.leveled.mp3 is
        // the blocking folder and not an encoded file.
        std::vector<std::string> files;
    };
    const Case cases[] = {
        {"empty library", true, false, false, empty_library, false, {"set.leveled.flac", "set.leveled.mp3", "set.wav"}},
        {"no library file", false, true, false, "no library at ", false,
         {"set.leveled.flac", "set.leveled.mp3", "set.wav"}},
        {"copy refused", false, false, true, copy_refused, true,
         {"set.leveled.cue", "set.leveled.flac", "set.leveled.json", "set.leveled.mp3", "set.leveled.txt", "set.wav"}},
        {"both in one line", true, false, true, empty_library + " " + copy_refused, true,
         {"set.leveled.flac", "set.leveled.mp3", "set.wav"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case needs a folder of its own; sharing the fixture's would carry the files of one
        // case into the list of the next.
        TempDir own;
        fs::copy_file(*shared_ / "short.wav", own / "set.wav");
        fs::path lib = library();
        if (c.empty_library) {
            fs::create_directories(own / "empty-music");
            lib = own / "lib" / "empty.vantorell";
            ASSERT_TRUE(vantorell_library::index_library(own / "empty-music", lib, 900, {}));
            // The source folder has done its work once indexed, and would otherwise turn up in the
            // file list below.
            fs::remove(own / "empty-music");
        }
        if (c.no_library) lib = own / "lib" / "none.vantorell";
        if (c.block_copy) fs::create_directory(own / "set.leveled.mp3");
        const LibraryOverride where(lib);
        Job job = Job::process(own / "set.wav", std::nullopt, AudioFormat::Flac);
        const auto all = collect(job);
        const auto& done = final_of<Processed>(all);
        // The result is the FLAC in each case: with a format other than MP3, a failed copy does
        // not move the result to another file.
        EXPECT_EQ(done.path, own / "set.leveled.flac");
        ASSERT_TRUE(done.loudness);
        ASSERT_TRUE(done.note);
        // In the last case the expected start holds the naming reason, a space and then the copy
        // sentence, which fixes both their order and how they are joined.
        EXPECT_TRUE(done.note->starts_with(c.note_start)) << *done.note;
        // A folder in the copy's place is refused by name, never replaced.
        EXPECT_EQ(done.note->ends_with(fmt::format(": {} is not a regular file, so it was not replaced",
                                                   (own / "set.leveled.mp3").string())),
                  c.copy_note)
            << *done.note;
        if (c.no_library) {
            EXPECT_EQ(done.note, "no library at " + lib.string() + " \u2014 index a folder of your music first");
        }
        // Only the library failures leave the tracklist out. The "copy refused" case still has
        // one, and its sidecars, although its take is a plain sine tone.
        EXPECT_EQ(done.tracklist.has_value(), !c.empty_library && !c.no_library);
        auto files = names_in(own.path());
        // The "lib" folder comes from the test's own library and not from the job. Erasing it does
        // nothing where it does not exist.
        std::erase(files, "lib");
        EXPECT_EQ(files, c.files);
        if (c.block_copy) { EXPECT_TRUE(fs::is_empty(own / "set.leveled.mp3")); }
    }
}

TEST_F(Take, Mp3RunWhoseCopyFailsKeepsTheLevelledWav) {
    const LibraryOverride where(library());
    fs::copy_file(*shared_ / "short.wav", dir / "set.wav");
    // For an MP3 run this folder stands where the levelled result itself belongs, so the encoder
    // fails after the WAV has been written.
    fs::create_directory(dir / "set.leveled.mp3");
    Job job = Job::process(dir / "set.wav", std::nullopt, AudioFormat::Mp3);
    const auto all = collect(job);
    const auto& done = final_of<Processed>(all);
    // The result moves to the intermediate WAV, the only file with the levelled audio, and that
    // WAV is not deleted as it is after a successful encode.
    EXPECT_EQ(done.path, dir / "set.leveling.wav");
    ASSERT_TRUE(done.note);
    EXPECT_TRUE(done.note->starts_with("The leveled audio is ready. The 320 kbps copy was not written: ")) << *done.note;
    EXPECT_EQ(probe(done.path, "codec_name"), "pcm_s24le");
    // The sidecars follow the file that holds the levelled audio.
    EXPECT_TRUE(fs::is_regular_file(dir / "set.leveling.json"));
}

TEST_F(Take, LevellingFailureEndsTheJob) {
    const LibraryOverride where(library());
    Job job = Job::process(dir / "missing.wav", std::nullopt, AudioFormat::Wav);
    // final_of is not used here, since it fails the test whenever the last message is Failed.
    const auto all = collect(job);
    // Exactly the opening message and the failure: neither the copy nor the naming was started.
    // The check also guards the indexing below.
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(std::get<Progress>(all[0]).text, "leveling " + (dir / "missing.wav").string());
    ASSERT_TRUE(std::holds_alternative<Failed>(all[1]));
    EXPECT_EQ(std::get<Failed>(all[1]).text,
              "could not open " + (dir / "missing.wav").string() + ": No such file or directory (os error 2)");
    // A take that cannot be opened leaves nothing behind, not even an empty output file.
    EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST(ProcessPaths, DerivedFromTheTakesStem) {
    struct Case {
        const char* take;
        AudioFormat format;
        const char* leveled;
        const char* leveling;
        const char* mp3;
    };
    // Only names are worked out, so none of these files need exist. The cases cover an inner dot
    // that stays in the stem, a leading dot that does not start an extension, and a name that is
    // not valid UTF-8, for which the stem becomes "set".
    const Case cases[] = {
        {"/rec/set.wav", AudioFormat::Flac, "/rec/set.leveled.flac", "/rec/set.leveled.flac", "/rec/set.leveled.mp3"},
        {"/rec/set.wav", AudioFormat::Mp3, "/rec/set.leveled.mp3", "/rec/set.leveling.wav", "/rec/set.leveled.mp3"},
        {"/rec/a.b.aiff", AudioFormat::Aiff, "/rec/a.b.leveled.aiff", "/rec/a.b.leveled.aiff", "/rec/a.b.leveled.mp3"},
        {"/rec/.hidden", AudioFormat::Mp3, "/rec/.hidden.leveled.mp3", "/rec/.hidden.leveling.wav",
         "/rec/.hidden.leveled.mp3"},
        {"/rec/\xff.wav", AudioFormat::Mp3, "/rec/set.leveled.mp3", "/rec/set.leveling.wav", "/rec/set.leveled.mp3"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.take);
        const auto paths = process_paths(c.take, c.format);
        EXPECT_EQ(paths.leveled, c.leveled);
        EXPECT_EQ(paths.leveling, c.leveling);
        EXPECT_EQ(paths.mp3, c.mp3);
    }
}

// --- the online way ----------------------------------------------------------------------------

class OnlineTake : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // One recording of three minute-long sections serves the whole suite; each test works on
        // its own copy.
        shared_ = new TempDir;
        make_three_records(*shared_ / "set.wav");
    }
    static void TearDownTestSuite() { delete shared_; }
    fs::path take() {
        fs::copy_file(*shared_ / "set.wav", dir / "set.wav");
        return dir / "set.wav";
    }

    TempDir dir;
    static inline TempDir* shared_ = nullptr;
};

TEST_F(OnlineTake, NamesTheRecordsOnline) {
    const fs::path set = take();
    // No library anywhere: the online way does not need one.
    const LibraryOverride where(dir / "none.vantorell");
    // One reply for each section, in playing order, so the expected titles also show that the
    // records were asked about from first to last.
    ReplyServer server(json::array({answer("A", "One"), answer("B", "Two"), answer("C", "Three")}));
    EndpointOverride endpoint(server.url());
    // Passing a token is what sends the job the online way.
    Job job = Job::process(set, "token", AudioFormat::Wav);
    const auto all = collect(job);
    const auto& done = final_of<Processed>(all);
    EXPECT_EQ(done.path, dir / "set.leveled.wav");
    EXPECT_EQ(done.note, std::nullopt);
    ASSERT_TRUE(done.loudness);
    EXPECT_EQ(titles(done.tracklist), (std::vector<std::string>{"A/One", "B/Two", "C/Three"}));
    // One request per record: asking twice about the same one would raise the count.
    EXPECT_EQ(server.requests(), 3);
    // The raw take is heard: its clips are at its own rate.
    EXPECT_EQ(vantorell_testing::shell("sox --i -r " + quote(server.file(1).string())).out, "22050\n");
    // Reads the list back from the sidecar beside the result and expects the same one as in the
    // final message.
    EXPECT_EQ(vantorell_library::exports::read_sidecar(done.path), done.tracklist);

    const auto texts = progress_texts(all);
    // The library label must not appear at all, which shows that the online way replaces library
    // matching and does not follow it.
    EXPECT_EQ(std::ranges::count(texts, "Matching the recording against the library"), 0);
    const auto copy = std::ranges::find(texts, "Writing the 320 kbps copy");
    ASSERT_NE(copy, texts.end());
    // Skips the run of copy messages to find the first text of the next step, which shows that
    // naming starts only after the copy.
    const auto after_copy = std::find_if(copy, texts.end(), [](const std::string& t) { return t != "Writing the 320 kbps copy"; });
    ASSERT_NE(after_copy, texts.end());
    EXPECT_EQ(*after_copy, "Finding where each record takes over");
    // The last progress text counts the records and gives the start of the third, which is
    // segments[2].
    EXPECT_EQ(texts.back(), fmt::format("Naming record 3 of 3  from {}",
                                        vantorell_base::format_clock(done.tracklist->segments[2].start_ms)));
}

TEST_F(OnlineTake, UnreachableServiceIsANoteBesideTheLevelling) {
    const fs::path set = take();
    // The job is pointed at an address where the request cannot succeed, so the naming fails while
    // the local steps go on as usual.
    const std::string url = closed_url();
    EndpointOverride endpoint(url);
    Job job = Job::process(set, "token", AudioFormat::Wav);
    const auto all = collect(job);
    const auto& done = final_of<Processed>(all);
    ASSERT_TRUE(done.loudness);
    EXPECT_EQ(done.path, dir / "set.leveled.wav");
    ASSERT_TRUE(done.note);
    // Only the start is compared; what follows the address is left open.
    EXPECT_TRUE(done.note->starts_with("AudD: could not reach AudD (" + url)) << *done.note;
    // The copy is written before the service is contacted, so the failed request cannot cost it.
    EXPECT_TRUE(fs::is_regular_file(dir / "set.leveled.mp3"));
}

}  // namespace
}  // namespace vantorell_ui::jobs
