/*
 * Checks the two text functions directly, then runs the built program against generated audio and
 * compares its stderr, stdout, exit code and files. The service is played by a local server with
 * canned replies, so the number of requests and the token sent can be read back from it. Exact
 * spacing and carriage returns are part of what is compared, so a change of wording in the command
 * has to be made here too.
 */
#include "cli/identify.h"

#include <gtest/gtest.h>

#include <filesystem>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "online/server_testing.h"
#include "testing/testing.h"

namespace {

using vantorell_online::IdentifyProgress;
using vantorell_online::IdentifyStage;
using vantorell_testing::must;
using vantorell_testing::quote;
using vantorell_testing::shell;
using vantorell_testing::TempDir;

// The last case casts 9, a value without a case of its own in the switch, to show that it falls
// through to the AudD line. The 2/7 case has a fraction of about 0.29, yet no percentage is
// expected: that line shows counts and the clock instead. 3,725,000 ms is 1 h, 2 min and 5 s.
TEST(IdentifyText, ProgressLines) {
    struct Case { IdentifyProgress progress; const char* text; };
    const Case cases[] = {
        {{0, 0, 0, 0.0f, IdentifyStage::Handovers}, "\rfinding handovers  0%   "},
        {{0, 0, 0, 0.37f, IdentifyStage::Handovers}, "\rfinding handovers  37%   "},
        {{0, 4, 0, 1.0f, IdentifyStage::Clips}, "\rcopying clips  100%   "},
        {{2, 7, 3'725'000, 2.0f / 7.0f, IdentifyStage::Recognize}, "\rAudD 2/7  01:02:05   "},
        {{1, 1, 0, 1.0f, static_cast<IdentifyStage>(9)}, "\rAudD 1/1  00:00:00   "},
    };
    for (const Case& c : cases) EXPECT_EQ(vantorell_cli::identify_progress_text(c.progress), c.text);
}

// The one-request case pins the rounding of half a cent upwards, and the zero case is the line a
// run without a token prints.
TEST(IdentifyText, CostLine) {
    struct Case { std::size_t sent; const char* line; };
    const Case cases[] = {
        {0, "0 requests, about $0.00 at $5 per 1,000\n"},
        {1, "1 requests, about $0.01 at $5 per 1,000\n"},
        {200, "200 requests, about $1.00 at $5 per 1,000\n"},
        {1000, "1000 requests, about $5.00 at $5 per 1,000\n"},
    };
    for (const Case& c : cases) EXPECT_EQ(vantorell_cli::cost_line(c.sent), c.line);
}

// The built program, with the service's address and the temporary folder set for it.
vantorell_testing::CommandResult identify(const std::string& env, const std::string& args) {
    // -u drops a token set in the caller's own environment before the assignments in env are
    // applied, so a run has a token only if the test gives one through env or args.
    return shell(fmt::format("env -u AUDD_TOKEN {} {} identify {}", env, quote(VANTORELL_BINARY), args));
}

// A token of two spaces counts as none: the run succeeds, sends nothing and still writes sidecars
// with the record marked "Unknown".
TEST(IdentifyCommand, WithoutATokenGivesTheHandoversAndSidecars) {
    TempDir dir, tmp;
    const auto set = dir / "set.wav";
    must("sox -n -r 8000 -c 1 " + quote(set.string()) + " synth 5 sine 440");
    const auto out = dir / "out" / "set.wav";
    std::filesystem::create_directory(dir / "out");
    // No reply server runs in this test. The loopback address keeps a stray request on this
    // machine, and the separate temporary folder lets the end of the test see what the program
    // left behind.
    const auto r = identify(fmt::format("VANTORELL_AUDD_URL=http://127.0.0.1:9/ TMPDIR={}", quote(tmp.path().string())),
                            fmt::format("{} --token '  ' -o {}", quote(set.string()), quote(out.string())));
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const std::string input = set.string();
    EXPECT_TRUE(r.err.starts_with(fmt::format("finding handovers in {}\n\rfinding handovers  ", input))) << r.err;
    EXPECT_NE(r.err.find("\rfinding handovers  100%   \rcopying clips  "), std::string::npos) << r.err;
    // One unbroken string, so the order is checked as well: the newline that closes the progress,
    // the cost, the note, then the file written.
    EXPECT_NE(r.err.find(fmt::format(
                  "\rcopying clips  100%   \n0 requests, about $0.00 at $5 per 1,000\n"
                  "paste an AudD token to name these. The times are the handovers, and no clips were sent.\n"
                  "wrote {}\n",
                  (dir / "out" / "set.txt").string())),
              std::string::npos)
        << r.err;
    // The progress of the naming stage must not appear, as there was nothing to name with.
    EXPECT_EQ(r.err.find("AudD 1/"), std::string::npos);
    for (const char* ext : {"txt", "json", "cue"}) EXPECT_TRUE(std::filesystem::exists(dir / "out" / fmt::format("set.{}", ext))) << ext;
    EXPECT_NE(r.out.find("Unknown"), std::string::npos) << r.out;
    // Five seconds of steady tone hold no handover, so one segment is expected, ending at 5000 ms.
    const auto json = shell("jq -r '.segments[0].title, .segments[0].end_ms, (.segments | length)' " +
                            quote((dir / "out" / "set.json").string()));
    EXPECT_EQ(json.out, "Unknown\n5000\n1\n");
    // The clips stage ran to 100%, but nothing may remain in the temporary folder once the program
    // has ended.
    EXPECT_TRUE(std::filesystem::is_empty(tmp.path()));
}

// The token comes from the environment here, without --token, and there is no -o, so the result is
// read from the printed tracklist alone.
TEST(IdentifyCommand, NamesTheRecordThroughTheService) {
    TempDir dir, tmp;
    const auto set = dir / "set.flac";
    must("sox -n -r 22050 -c 2 " + quote(set.string()) + " synth 6 sine 440");
    // One reply is queued because six seconds of one tone make a single record and so a single
    // clip.
    vantorell_online::testing::ReplyServer server(nlohmann::json::array(
        {{{"status", 200},
          {"body", R"({"status":"success","result":{"artist":"Ann","title":"Song","timecode":"01:00","score":75}})"}}}));
    const auto r = identify(fmt::format("AUDD_TOKEN=secret-token VANTORELL_AUDD_URL={} TMPDIR={}", server.url(),
                                        quote(tmp.path().string())),
                            quote(set.string()));
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.err.find("\rcopying clips  100%   \rAudD 1/1  00:00:00   \n1 requests, about $0.01 at $5 per 1,000\n"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.out.find("Ann"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Song"), std::string::npos) << r.out;
    // Both streams are searched together, so the token may not show up in the progress, the notes
    // or the tracklist.
    EXPECT_EQ((r.out + r.err).find("secret-token"), std::string::npos);
    ASSERT_EQ(server.requests(), 1);
    // The token has to be the first field of the form, which ties this check to the order in which
    // the request is built.
    EXPECT_EQ(server.request(1)["form"]["fields"][0]["value"], "secret-token");
    EXPECT_TRUE(std::filesystem::is_empty(tmp.path()));
}

// Covers an input that cannot be opened and an output that cannot be written; both exit with 1.
TEST(IdentifyCommand, FailuresEndWithTheErrorLine) {
    TempDir dir;
    const auto missing = dir / "missing.wav";
    // The "finding handovers" line comes before the error because the command prints it ahead of
    // opening the input. The "identifying" part is the context added to the pipeline's error.
    const auto r = identify("", quote(missing.string()));
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_TRUE(r.err.starts_with(fmt::format("finding handovers in {}\nerror: identifying {}: could not open ",
                                              missing.string(), missing.string())))
        << r.err;

    // A sidecar that cannot be written: the system's error text naming the file, after the cost line.
    const auto set = dir / "set.wav";
    must("sox -n -r 8000 -c 1 " + quote(set.string()) + " synth 2 sine 440");
    vantorell_testing::write_file(dir / "file", "");
    // "file" is a regular file used as a folder, so creating anything beneath it fails with
    // ENOTDIR. The first sidecar named in the error is the txt.
    const auto s = identify("", fmt::format("{} -o {}", quote(set.string()), quote((dir / "file" / "set.wav").string())));
    EXPECT_EQ(s.exit_code, 1);
    EXPECT_NE(s.err.find("0 requests, about $0.00 at $5 per 1,000\n"), std::string::npos) << s.err;
    EXPECT_TRUE(s.err.ends_with(fmt::format("error: could not write {}: Not a directory (os error 20)\n",
                                            (dir / "file" / "set.txt").string())))
        << s.err;
    // The save error returns before the tracklist is printed, so stdout stays empty.
    EXPECT_TRUE(s.out.empty());
}

// The same refusal is met twice, once with sidecars already in place and once with an empty
// folder. Both runs exit with 1; what differs is whether files are kept or written.
TEST(IdentifyCommand, AFailedRequestKeepsEarlierSidecars) {
    TempDir dir, tmp;
    const auto set = dir / "set.wav";
    must("sox -n -r 8000 -c 1 " + quote(set.string()) + " synth 6 sine 440");
    const nlohmann::json refusal = {{"status", 500},
                                    {"body", R"({"status":"error","error":{"error_message":"no credit on secret-token"}})"}};
    // One refusal for each of the two runs.
    vantorell_online::testing::ReplyServer server(nlohmann::json::array({refusal, refusal}));
    const std::string env = fmt::format("AUDD_TOKEN=secret-token VANTORELL_AUDD_URL={} TMPDIR={}", server.url(),
                                        quote(tmp.path().string()));
    // The service's message repeats the token, and the program has to replace it before showing
    // the message.
    const std::string note = "AudD: no credit on (hidden)\n";

    // Earlier results stay as they were.
    for (const char* ext : {"txt", "json", "cue"}) vantorell_testing::write_file(dir / fmt::format("set.{}", ext), "paid for");
    // The input is also given as -o. Only the extension is swapped for the sidecars, so set.wav
    // leads to set.txt, set.json and set.cue beside it, and the recording is not written to.
    const auto kept = identify(env, fmt::format("{} -o {}", quote(set.string()), quote(set.string())));
    EXPECT_EQ(kept.exit_code, 1) << kept.err;
    EXPECT_NE(kept.err.find(note + fmt::format("kept {} and its sidecars as they were: the naming stopped on a failed request\n",
                                               (dir / "set.txt").string())),
              std::string::npos)
        << kept.err;
    EXPECT_TRUE(kept.err.ends_with("error: the naming stopped on a failed request; run identify again to name the rest\n"))
        << kept.err;
    for (const char* ext : {"txt", "json", "cue"}) {
        // Comparing the contents, not just that the files exist, shows they were not rewritten.
        EXPECT_EQ(vantorell_testing::read_file(dir / fmt::format("set.{}", ext)), "paid for") << ext;
    }
    EXPECT_EQ((kept.out + kept.err).find("secret-token"), std::string::npos);

    // With nothing to keep, the hand-over times are written, and the status still tells.
    const auto fresh_out = dir / "fresh" / "set.wav";
    std::filesystem::create_directory(dir / "fresh");
    const auto fresh = identify(env, fmt::format("{} -o {}", quote(set.string()), quote(fresh_out.string())));
    EXPECT_EQ(fresh.exit_code, 1) << fresh.err;
    EXPECT_NE(fresh.err.find(note + fmt::format("wrote {}\n", (dir / "fresh" / "set.txt").string())), std::string::npos)
        << fresh.err;
    EXPECT_TRUE(std::filesystem::exists(dir / "fresh" / "set.json"));
    // Two requests over two runs mean that a refused request is not tried again within a run.
    EXPECT_EQ(server.requests(), 2);
}

}  // namespace
