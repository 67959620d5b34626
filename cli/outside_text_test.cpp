// Text from outside on the console, and library files that are not what they should be: the
// built program is run on files named with terminal escapes and marks that reorder text, and on a
// library that is a FIFO, a folder or cut short.
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "cli/cli_testing.h"
#include "testing/testing.h"

namespace vantorell_cli {
namespace {

using vantorell_testing::CommandResult;
using vantorell_testing::must;
using vantorell_testing::read_file;
using vantorell_testing::run;
using vantorell_testing::TempDir;
using vantorell_testing::write_file;

using testing::q;
using testing::vantorell;

// A name that retitles the terminal, rings its bell and turns what follows red, with a mark that
// would show the rest backwards: as a file name, and as the console must show it.
const std::string hostile = "ev\x1b]0;PWNED\x07\x1b[31m red\u202Ex";
const std::string hostile_shown = "ev ]0;PWNED  [31m redx";

const std::vector<std::string> bidi_marks = {"\u061C", "\u200E", "\u200F", "\u202A", "\u202B", "\u202C", "\u202D",
                                             "\u202E", "\u2066", "\u2067", "\u2068", "\u2069"};

// Neither stream holds a byte that acts on a terminal (ESC, BEL, any other control but the line
// breaks and tabs of the program's own lines) or a mark that reorders text.
void expect_clean(const CommandResult& r) {
    for (const std::string* stream : {&r.out, &r.err}) {
        for (const char c : *stream) {
            const auto b = static_cast<unsigned char>(c);
            EXPECT_FALSE((b < 0x20 && c != '\n' && c != '\r' && c != '\t') || b == 0x7F)
                << "byte " << int(b) << " in:\n" << *stream;
        }
        for (const std::string& mark : bidi_marks) EXPECT_EQ(stream->find(mark), std::string::npos) << *stream;
        for (const char* c1 : {"\u0085", "\u009b", "\u009d"}) EXPECT_EQ(stream->find(c1), std::string::npos) << *stream;
    }
}

// A run with a time limit: a command that waits on a FIFO ends with status 124 instead of hanging.
CommandResult vantorell_within(std::vector<std::string> args, int seconds = 20) {
    args.insert(args.begin(), {"timeout", std::to_string(seconds), VANTORELL_BINARY});
    return run(args);
}

TEST(OutsideText, ANameWithEscapesThroughEveryConsoleCommand) {
    TempDir work;
    const auto music = work / "music";
    std::filesystem::create_directories(music);
    const auto track = music / (hostile + ".flac");
    must(fmt::format("ffmpeg -v error -y -f lavfi -i 'anoisesrc=d=40:c=pink:seed=3:a=0.25' -f lavfi -i "
                     "'sine=f=491:d=40' -filter_complex amix=inputs=2:normalize=0 -ar 44100 -ac 2 {}",
                     q(track)));
    const auto library = work / "lib.vantorell";
    const auto set = work / (hostile + " set.wav");
    must(fmt::format("sox {} {}", q(track), q(set)));
    std::filesystem::create_directories(work / "out");
    const auto out = work / "out" / (hostile + " mix.wav");

    struct Step {
        const char* name;
        std::vector<std::string> args;
        int exit_code;
        std::string shown;  // the cleaned name's place in what is printed
    };
    const Step steps[] = {
        {"index progress", {"--db", library.string(), "index", music.string()}, 0,
         fmt::format("/{}.flac\n", hostile_shown)},
        {"tracklist: matching, wrote and the list",
         {"--db", library.string(), "tracklist", set.string(), "-o", out.string()},
         0,
         fmt::format("matching {}/{} set.wav against 1 tracks\n", work.path().string(), hostile_shown)},
        {"mixcloud-check of what tracklist wrote", {"mixcloud-check", out.string()}, 0,
         fmt::format("checking {}/out/{} mix.wav against Mixcloud rules", work.path().string(), hostile_shown)},
        {"identify without a token", {"identify", set.string(), "-o", out.string()}, 0,
         fmt::format("finding handovers in {}/{} set.wav\n", work.path().string(), hostile_shown)},
        {"normalize", {"normalize", set.string(), "-o", (work / "out" / (hostile + " leveled.wav")).string()}, 0,
         fmt::format("wrote {}/out/{} leveled.wav\n", work.path().string(), hostile_shown)},
        {"process", {"--db", library.string(), "process", set.string(), "-o", (work / "out" / (hostile + " p.wav")).string()},
         0, fmt::format("wrote {}/out/{} p.wav\n", work.path().string(), hostile_shown)},
        {"an error naming the library", {"--db", (work / (hostile + ".vantorell")).string(), "status"}, 1,
         fmt::format("error: no library at {}/{}.vantorell", work.path().string(), hostile_shown)},
        {"an error naming the input", {"--db", library.string(), "tracklist", (work / (hostile + ".flac")).string()}, 1,
         fmt::format("{}/{}.flac", work.path().string(), hostile_shown)},
        {"an error naming the levelled file", {"normalize", set.string(), "-o", (set / "x.wav").string()}, 1,
         fmt::format("error: could not open {}/{} set.wav", work.path().string(), hostile_shown)},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        const CommandResult r = run([&] {
            std::vector<std::string> args{"env", "-u", "AUDD_TOKEN", VANTORELL_BINARY};
            args.insert(args.end(), step.args.begin(), step.args.end());
            return args;
        }());
        EXPECT_EQ(r.exit_code, step.exit_code) << r.err;
        expect_clean(r);
        EXPECT_NE((r.out + r.err).find(step.shown), std::string::npos) << r.out << r.err;
    }
    // The files keep their own names: only what is shown is cleaned.
    EXPECT_TRUE(std::filesystem::exists(work / "out" / (hostile + " mix.txt")));
    EXPECT_TRUE(std::filesystem::exists(work / "out" / (hostile + " leveled.wav")));
}

// Names in a list edited by hand reach the rules check's report clean.
TEST(OutsideText, NamesOfAnEditedListInTheRulesReport) {
    TempDir work;
    std::string segments;
    for (int i = 0; i < 6; ++i) {
        if (i > 0) segments += ",";
        segments += fmt::format(R"({{"start_ms": {}, "end_ms": {}, "artist": "Arlo\u202e\u001b]0;x\u0007 Venn",)"
                                R"( "title": "Night\u2066 {}\u001b[2J", "release": "R{}"}})",
                                i * 60000, (i + 1) * 60000, i, i);
    }
    write_file(work / "set.json", fmt::format(R"({{"mix_duration_ms": 360000, "segments": [{}]}})", segments));
    const CommandResult r = vantorell({"mixcloud-check", (work / "set.wav").string()});
    EXPECT_EQ(r.exit_code, 1) << r.err;
    expect_clean(r);
    EXPECT_NE(r.out.find("#1 (Arlo ]0;x  Venn - Night 0 [2J)"), std::string::npos) << r.out;
}

// A library that is a FIFO is refused at once by every command that reads it; one that is a
// folder or cut short says what it is and names it.
TEST(LibraryFile, AFifoAFolderOrACutShortFileIsRefusedAtOnce) {
    TempDir work;
    const auto fifo = work / "fifo.vantorell";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
    const auto set = work / "set.wav";
    must("sox -n -r 44100 -c 2 " + q(set) + " synth 3 sine 440");
    std::filesystem::create_directories(work / "music");
    must("sox -n -r 44100 -c 2 " + q(work / "music" / "a.flac") + " synth 3 sine 330");

    // A real library, and the same cut short.
    const auto whole = work / "whole.vantorell";
    ASSERT_EQ(vantorell({"--db", whole.string(), "index", (work / "music").string()}).exit_code, 0);
    const std::string bytes = read_file(whole);
    const auto cut = work / "cut.vantorell";
    write_file(cut, bytes.substr(0, bytes.size() - 5));

    const std::string not_regular = "is not a regular file, so it was not read as a library";
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::string error_line;
    };
    const Case cases[] = {
        {"status of a FIFO", {"--db", fifo.string(), "status"},
         fmt::format("error: library index: {} {}\n", fifo.string(), not_regular)},
        {"index into a FIFO", {"--db", fifo.string(), "index", (work / "music").string()},
         fmt::format("error: library index: {} {}\n", fifo.string(), not_regular)},
        {"tracklist against a FIFO", {"--db", fifo.string(), "tracklist", set.string()},
         fmt::format("error: library index: {} {}\n", fifo.string(), not_regular)},
        {"status of a folder", {"--db", work.path().string(), "status"},
         fmt::format("error: library index: {} {}\n", work.path().string(), not_regular)},
        {"status of a library cut short", {"--db", cut.string(), "status"},
         fmt::format("error: library index: {} is damaged: it ends before the records it announces; run index again\n",
                     cut.string())},
        {"tracklist against a library cut short", {"--db", cut.string(), "tracklist", set.string()},
         fmt::format("error: library index: {} is damaged: it ends before the records it announces; run index again\n",
                     cut.string())},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const CommandResult r = vantorell_within(c.args);
        EXPECT_EQ(r.exit_code, 1) << r.err;
        EXPECT_TRUE(r.err.ends_with(c.error_line)) << r.err;
    }
    // Nothing was written into the FIFO's place, and the index run left the cut library alone.
    struct stat info {};
    ASSERT_EQ(::lstat(fifo.c_str(), &info), 0);
    EXPECT_TRUE(S_ISFIFO(info.st_mode));
    EXPECT_EQ(read_file(cut), bytes.substr(0, bytes.size() - 5));
}

} // namespace
} // namespace vantorell_cli
