/*
 * Exercises the Mixcloud client end to end against a scripted local server and compares what goes
 * out and what comes back with exact expectations. The text helpers are checked first, from tables
 * of inputs and outputs. The upload and code exchange tests then queue replies in a ReplyServer,
 * point both service addresses at it through ServiceAt, make the call and inspect the recorded
 * request. Replies are consumed in order, so the order of a table is also the order of its
 * requests, and these count from 1. The server, the address overrides and the temporary folder
 * have to stay alive until the call under test has returned.
 */
#include "online/mixcloud.h"

#include <gtest/gtest.h>

#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "online/server_testing.h"
#include "testing/testing.h"

namespace {

using nlohmann::json;
using vantorell_online::OnlineError;
using vantorell_online::mixcloud::clip;
using vantorell_online::mixcloud::exchange_code;
using vantorell_online::mixcloud::form_escape;
using vantorell_online::mixcloud::hide_secret;
using vantorell_online::mixcloud::Section;
using vantorell_online::mixcloud::sent_file_name;
using vantorell_online::mixcloud::upload;
using vantorell_online::mixcloud::UploadLimits;
using vantorell_online::testing::closed_url;
using vantorell_online::testing::EnvOverride;
using vantorell_online::testing::ReplyServer;
using vantorell_testing::quote;
using vantorell_testing::TempDir;

// The three secrets hold only letters, digits and dashes, which form_escape leaves alone, so the
// tests can look for them unchanged both in a request's path and in an error's text.
const char* const token = "tok-SECRET-123";
const char* const client_secret = "sec-SECRET-456";
const char* const code = "code-SECRET-789";
// These sentences are compared whole, so a change of wording in the client has to be made here
// too. The exception is the last one, a prefix that the reason of the failure follows.
const char* const unreadable = "Mixcloud sent an unreadable reply.";
const char* const no_code = "Mixcloud did not return a code to keep.";
const char* const unusable_token = "Mixcloud sent a code to keep that is not a usable token, so it was not kept.";
const char* const no_page = "Mixcloud accepted the request but did not return a page.";
const char* const not_a_page = "Mixcloud sent a page address that is not one of its own, so it was not kept.";
const char* const token_refused = "Mixcloud no longer accepts this connection. Press Forget Mixcloud and connect again.";
const char* const unreachable = "Mixcloud could not be reached: ";

// Both service addresses point at `url` while alive.
class ServiceAt {
public:
    // The server's address ends in a slash, so each test that goes through here also depends on
    // the client dropping it before it appends a path.
    explicit ServiceAt(const std::string& url) : web_("VANTORELL_MIXCLOUD_URL", url), api_("VANTORELL_MIXCLOUD_API_URL", url) {}

private:
    EnvOverride web_, api_;
};

// Finds a header whatever the case of its name. When the name occurs more than once the last value
// is returned, and `count` tells the caller how often it came; without a match the value is
// "(absent)" and the count 0.
std::string header(const json& request, std::string name, int* count = nullptr) {
    std::string value = "(absent)";
    int n = 0;
    for (const auto& h : request["headers"]) {
        std::string key = h[0];
        if (strcasecmp(key.c_str(), name.c_str()) == 0) {
            value = h[1];
            ++n;
        }
    }
    if (count) *count = n;
    return value;
}

// Gives an empty string when the request is no multipart form or its type is written differently,
// so a caller's check of the length or of uniqueness fails instead of running on a wrong value.
std::string boundary_of(const json& request) {
    const std::string type = header(request, "Content-Type");
    const std::string prefix = "multipart/form-data; boundary=";
    return type.starts_with(prefix) ? type.substr(prefix.size()) : "";
}

// An error of another kind comes back with a marker in front, so a comparison with an expected
// sentence fails and the output shows what the error really was.
std::string sentence(const OnlineError& e) {
    return e.get<vantorell_online::OnlineError::Service>() ? e.get<vantorell_online::OnlineError::Service>()->sentence : "(not a service error) " + e.text();
}

// A short real MP3.
std::filesystem::path make_mp3(const TempDir& dir, const std::string& name = "set.mp3") {
    // The path is quoted for the shell because some tests put a double quote or a byte that is not
    // UTF-8 in the name. sox picks the output format from the extension, so `name` has to end in
    // ".mp3".
    const auto path = dir / name;
    vantorell_testing::must("sox -n -r 44100 -c 2 " + quote(path.string()) + " synth 2 sine 440 2>/dev/null");
    return path;
}

// Escaping works on bytes, not characters: the two bytes of an e with acute accent become
// "%C3%A9". A space becomes "%20", not "+". The last input states its length of 4 because a plain
// literal would end at the leading zero byte and test nothing.
TEST(FormEscape, KeepsUnreservedAndEscapesEveryOtherByte) {
    struct Case { std::string in, out; };
    const Case cases[] = {
        {"", ""},
        {"AZaz09-._~", "AZaz09-._~"},
        {"a b/\xC3\xA9", "a%20b%2F%C3%A9"},
        {"k=v&x+y%", "k%3Dv%26x%2By%25"},
        {std::string("\0\r\n\xFF", 4), "%00%0D%0A%FF"},
    };
    for (const Case& c : cases) EXPECT_EQ(form_escape(c.in), c.out) << c.in;
}

// An empty value still gets the mask, so the text doesn't reveal that nothing was there. Masking a
// masked text has to leave it as it is, although "(" is a character that ends a value: an existing
// "(hidden)" must not gain a second one.
TEST(HideSecret, MasksOnlyTheValuesAndKeepsTheReason) {
    struct Case { const char* in; const char* out; };
    const Case cases[] = {
        {"nothing to hide", "nothing to hide"},
        {"u?client_id=me&client_secret=abc&code=xyz: timed out", "u?client_id=me&client_secret=(hidden)&code=(hidden): timed out"},
        {"client_secret=s access_token=t tail", "client_secret=(hidden) access_token=(hidden) tail"},
        {"access_token=t&client_secret=s", "access_token=(hidden)&client_secret=(hidden)"},
        {"http://h/upload/?access_token=a%2Bb-._~9: Failed to connect to h port 9: Connection refused",
         "http://h/upload/?access_token=(hidden): Failed to connect to h port 9: Connection refused"},
        {"access_token=a access_token=b", "access_token=(hidden) access_token=(hidden)"},
        {"access_token=", "access_token=(hidden)"},
        {"masked again: access_token=(hidden): why", "masked again: access_token=(hidden): why"},
        // Only an address's parameter named code is one.
        {"status_code=500, zip code=1", "status_code=500, zip code=1"},
        {"", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(hide_secret(c.in), c.out) << c.in;
}

// The limit counts characters, so a cut can't split a multibyte one. A hundred two-byte letters
// pass a limit of 100 untouched, where a limit in bytes would keep only fifty; with an "x" added,
// just the "x" goes.
TEST(Clip, TrimsThenCutsByCharacters) {
    struct Case { std::string in; std::size_t limit; std::string out; };
    const std::string e_acute = "\xC3\xA9";
    std::string hundred;
    for (int i = 0; i < 100; ++i) hundred += e_acute;
    const Case cases[] = {
        {"  name \t\n", 100, "name"},
        {std::string(150, 'n'), 100, std::string(100, 'n')},
        {hundred, 100, hundred},                        // 200 bytes, 100 characters: whole
        {hundred + "x", 100, hundred},
        {"ab  cd", 3, "ab "},                           // what is cut is not trimmed again
        {"\xE3\x80\x80wide\xE3\x80\x80", 10, "wide"},   // ideographic space is white space
    };
    for (const Case& c : cases) EXPECT_EQ(clip(c.in, c.limit), c.out) << c.in;
}

// The name is sent between double quotes in a part's header line, where a quote or a line break
// would end it early. Carriage return and line feed are replaced one by one, hence two spaces in
// "two  lines.mp3". A path ending in ".." or in a slash names no file and gets the fallback, as
// does a name that is not UTF-8.
TEST(SentFileName, LastComponentMadeSafe) {
    struct Case { std::filesystem::path in; std::string out; };
    const Case cases[] = {
        {"/music/sets/friday.mp3", "friday.mp3"},
        {"/music/a\"b.mp3", "a_b.mp3"},
        {"/music/back\\slash.mp3", "back_slash.mp3"},
        {"/music/two\r\nlines.mp3", "two  lines.mp3"},
        {"/music/..", "set.mp3"},
        {"/music/", "set.mp3"},
        {"/music/set-\xFF\xFE.mp3", "set.mp3"},
    };
    for (const Case& c : cases) EXPECT_EQ(sent_file_name(c.in), c.out) << c.in;
}

TEST(Upload, SendsTheExactForm) {
    // The key in the reply is a path on the website; the upload's result is expected to be the
    // website's address with this path behind it.
    ReplyServer server(json::array({{{"status", 200}, {"body", R"({"result":{"key":"/dj/friday-set/"}})"}}}));
    ServiceAt service(server.url());
    TempDir dir;
    const auto mp3 = make_mp3(dir);
    // An artist that tries to close its part and set the name.
    const std::string hostile = "DJ\r\n--vantorell\r\nContent-Disposition: form-data; name=\"name\"\r\n\r\nHacked";
    // The second start time is 1 hour, 2 minutes and 5 seconds: 3600 + 120 + 5 = 3725. The line
    // feed in the song checks that titles are flattened to one line as artists are.
    const std::vector<Section> sections = {{"Ann", "Opening", 0}, {hostile, "Song\nTwo", 3725}};
    const std::string description = "Friday\n\n1. Ann - Opening\n2. DJ - Song Two";
    std::vector<std::pair<std::uint64_t, std::uint64_t>> calls;

    // The name has blanks around 150 letters: trimming comes before the cut, so exactly 100
    // letters are expected below and no blank uses up part of the limit.
    auto got = upload(token, mp3, "  " + std::string(150, 'n') + " ", description, sections,
                      [&](std::uint64_t sent, std::uint64_t total) { calls.emplace_back(sent, total); });
    ASSERT_TRUE(got) << got.error().text();
    // The server's address loses its final slash here because the key already starts with one.
    EXPECT_EQ(*got, server.url().substr(0, server.url().size() - 1) + "/dj/friday-set/");

    ASSERT_EQ(server.requests(), 1);
    const json request = server.request(1);
    EXPECT_EQ(request["method"], "POST");
    EXPECT_EQ(request["path"], fmt::format("/upload/?access_token={}", token));
    const std::string boundary = boundary_of(request);
    // The boundary is the word plus 32 more characters, 41 in all. Those 32 are what sets it apart
    // from the bare "--vantorell" in the hostile artist.
    ASSERT_EQ(boundary.size(), std::string("vantorell").size() + 32) << boundary;

    // Byte for byte, in this order.
    const std::string flat = "DJ  --vantorell  Content-Disposition: form-data; name=\"name\"    Hacked";
    // The expected body is built with the boundary the request announced, since that differs from
    // upload to upload. Each line break character of the artist has become one space, so
    // "\r\n\r\n" turns into four; the quotes stay, because a field's value is not inside a quoted
    // header parameter.
    std::string expected;
    // Appends one plain field as the form writes it: delimiter line, disposition, blank line,
    // value, line break. The order of the calls below is the order the parts must have in the
    // body.
    const auto field = [&](const std::string& name, const std::string& value) {
        expected += fmt::format("--{}\r\nContent-Disposition: form-data; name=\"{}\"\r\n\r\n{}\r\n", boundary, name, value);
    };
    field("sections-0-artist", "Ann");
    field("sections-0-song", "Opening");
    field("sections-0-start_time", "0");
    field("sections-1-artist", flat);
    field("sections-1-song", "Song Two");
    field("sections-1-start_time", "3725");
    field("name", std::string(100, 'n'));
    // Unlike artist and song, the description keeps its line feeds, as they lay out its
    // paragraphs.
    field("description", description);
    expected += fmt::format("--{}\r\nContent-Disposition: form-data; name=\"mp3\"; filename=\"set.mp3\"\r\n"
                            "Content-Type: audio/mpeg\r\n\r\n",
                            boundary);
    // The file's bytes go in as they are. The line break after them belongs to the closing
    // delimiter and not to the file, which the cmp further down confirms.
    expected += vantorell_testing::read_file(mp3);
    expected += fmt::format("\r\n--{}--\r\n", boundary);
    const std::string body = server.body(1);
    EXPECT_EQ(body, expected);

    // The length has to be announced exactly once and match the body, so it must be worked out
    // from the fields and the file's size before the streamed file has been sent.
    int lengths = 0;
    EXPECT_EQ(header(request, "Content-Length", &lengths), std::to_string(body.size()));
    EXPECT_EQ(lengths, 1);

    // The same form as Python's email parser reads it.
    const json& form = request["form"];
    // A second reader guards against a mistake shared by the client and the expected text above.
    // Had the hostile artist closed its part, the list of names would show an extra "name".
    // Indexes 0 to 5 are the sections, 6 the name, 7 the description and 8 the file.
    EXPECT_EQ(form["defects"], 0);
    std::vector<std::string> names;
    for (const auto& f : form["fields"]) names.push_back(f["name"]);
    EXPECT_EQ(names, (std::vector<std::string>{"sections-0-artist", "sections-0-song", "sections-0-start_time",
                                               "sections-1-artist", "sections-1-song", "sections-1-start_time",
                                               "name", "description", "mp3"}));
    EXPECT_EQ(form["fields"][3]["value"], flat);
    EXPECT_EQ(form["fields"][7]["value"], description);  // line feeds kept
    EXPECT_EQ(form["fields"][8]["filename"], "set.mp3");
    EXPECT_EQ(form["fields"][8]["content_type"], "audio/mpeg");
    EXPECT_EQ(vantorell_testing::run({"cmp", server.file(1).string(), mp3.string()}).exit_code, 0);

    // Progress climbs to the whole body.
    ASSERT_FALSE(calls.empty());
    // Repeated values are allowed, steps back are not. The last call must report the full length
    // on both sides, so a progress display can rely on reaching its end.
    for (std::size_t i = 1; i < calls.size(); ++i) EXPECT_GE(calls[i].first, calls[i - 1].first);
    EXPECT_EQ(calls.back(), std::pair(std::uint64_t{body.size()}, std::uint64_t{body.size()}));
}

TEST(Upload, NamesFileNamesAndBoundaries) {
    struct Case { std::string name, sent_name, file, sent_file; };
    std::string multibyte;
    for (int i = 0; i < 100; ++i) multibyte += "\xC3\xA9";
    // Each row pairs a name with the value expected in the form, and a file on disk with the file
    // name expected in the form. The third file has a byte that is not UTF-8: it has to be opened
    // under its real name yet sent as "set.mp3".
    const Case cases[] = {
        {"Friday", "Friday", "plain.mp3", "plain.mp3"},
        {multibyte, multibyte, "a\"b.mp3", "a_b.mp3"},
        {" \tspaced out\n", "spaced out", "set-\xFF.mp3", "set.mp3"},
        {"two\r\nlines", "two  lines", "c.mp3", "c.mp3"},
    };
    json replies = json::array();
    // One reply for each case, as all the uploads go to the same server.
    for (std::size_t i = 0; i < std::size(cases); ++i) replies.push_back({{"status", 200}, {"body", R"({"result":{"key":"/k/"}})"}});
    ReplyServer server(replies);
    ServiceAt service(server.url());
    TempDir dir;
    int n = 0;
    std::vector<std::string> boundaries;
    for (const Case& c : cases) {
        const auto mp3 = make_mp3(dir, c.file);
        auto got = upload(token, mp3, c.name, "", {});
        ASSERT_TRUE(got) << got.error().text();
        const json request = server.request(++n);
        const json& fields = request["form"]["fields"];
        EXPECT_EQ(request["form"]["defects"], 0) << c.file;
        // An empty description is still sent as a field of its own, so the file is the third field
        // even when there are no sections.
        ASSERT_EQ(fields.size(), 3u) << c.file;  // no sections: name, description, file
        EXPECT_EQ(fields[0]["name"], "name");
        EXPECT_EQ(fields[0]["value"], c.sent_name);
        EXPECT_EQ(fields[1]["name"], "description");
        EXPECT_EQ(fields[1]["value"], "");
        EXPECT_EQ(fields[2]["filename"], c.sent_file);
        EXPECT_EQ(vantorell_testing::run({"cmp", server.file(n).string(), mp3.string()}).exit_code, 0) << c.file;
        boundaries.push_back(boundary_of(request));
    }
    // Sorting puts equal boundaries next to each other, which is the only place adjacent_find
    // looks for them.
    std::ranges::sort(boundaries);
    EXPECT_EQ(std::ranges::adjacent_find(boundaries), boundaries.end()) << "a boundary came twice";
}

TEST(Upload, WhatCannotBeReadIsNeverSent) {
    ReplyServer server(json::array({{{"status", 200}, {"body", R"({"result":{"key":"/k/"}})"}}}));
    ServiceAt service(server.url());
    TempDir dir;
    ::mkfifo((dir / "pipe.mp3").c_str(), 0600);
    // Four paths that are no regular file: one that doesn't exist, a folder, a named pipe and a
    // parent folder. Opening a pipe for reading normally waits until something opens it for
    // writing, and nothing here does, so the client has to turn it down without such a wait or the
    // test would hang.
    const std::filesystem::path cases[] = {dir / "missing.mp3", dir.path(), dir / "pipe.mp3", dir.path() / ".."};
    for (const auto& path : cases) {
        auto got = upload(token, path, "n", "d", {});
        ASSERT_FALSE(got) << path;
        // The error must be the local file's and not a Service sentence, so the user isn't told
        // that Mixcloud failed.
        ASSERT_NE(got.error().get<vantorell_base::IoError>(), nullptr) << got.error().debug();
        EXPECT_TRUE(got.error().text().starts_with("could not ")) << got.error().text();
    }
    EXPECT_EQ(vantorell_testing::read_file(dir / "missing.mp3"), "");
    // A file that can't be read has to be found out before the first request, or the service would
    // see the start of a broken upload.
    EXPECT_EQ(server.requests(), 0);
}

// Uploads an MP3 larger than what the loopback connection's buffers can hold (sparse, so quick
// to make) to `server` under `limits`; the outcome, and how far the body got.
struct LongUpload {
    std::expected<std::string, OnlineError> got;
    // Both stay 0 when the progress callback is never called, so a test can tell an upload that
    // never began from one cut short.
    std::uint64_t last_sent = 0, total = 0;
};
LongUpload upload_long(const ReplyServer& server, const UploadLimits& limits) {
    ServiceAt service(server.url());
    TempDir dir;
    const auto mp3 = dir / "long.mp3";
    vantorell_testing::write_file(mp3, "");
    // 64 << 20 is 64 MiB, or 67,108,864 bytes. The file reads as zeros and is no real MP3; these
    // tests need nothing but its length.
    EXPECT_EQ(::truncate(mp3.c_str(), 64 << 20), 0);
    // Starts out as an error because a default std::expected holds an empty string and would count
    // as a success.
    LongUpload out{std::unexpected(OnlineError::service("not sent"))};
    // The callback writes to `out` by reference. That works because upload blocks and calls it on
    // this same thread, so `out` is still there and needs no lock.
    out.got = upload(token, mp3, "n", "d", {}, [&](std::uint64_t s, std::uint64_t t) { out.last_sent = s, out.total = t; },
                     limits);
    return out;
}

TEST(Upload, ServerThatStopsReadingEndsAtTheStallLimit) {
    ReplyServer server(json::array({{{"status", 200}, {"stall", 120}}}));
    UploadLimits limits;
    // Only the stall window shrinks, from 60 seconds to 1. The limit on the whole upload keeps its
    // half hour, so the sentence checked below can only come from the stall rule.
    limits.stall = {1024, std::chrono::seconds(1)};
    const auto sent = upload_long(server, limits);
    ASSERT_FALSE(sent.got);
    EXPECT_TRUE(sentence(sent.got.error()).starts_with(std::string(unreachable) + "the transfer stalled"))
        << sentence(sent.got.error());
    EXPECT_EQ(server.requests(), 1);
    // The body must still have been on its way out, otherwise the wait for the reply would have
    // been tested instead of the stall.
    EXPECT_LT(sent.last_sent, sent.total);
}

// A service that takes the body steadily but slowly never stalls outright; the upload still
// ends once it has run longer than its size allows.
TEST(Upload, ATrickleEndsWhenTheUploadHasTakenLongerThanItsSizeAllows) {
    ReplyServer server(json::array({{{"status", 200}, {"read_rate", 1200}}}));
    UploadLimits limits;
    // Time allowed is the floor plus the size divided by the rate: 2 seconds plus 64 MiB at 1 GiB
    // a second, about 2.06 seconds. The stall window is left at 60 seconds, so this limit is
    // reached first.
    limits.whole = {std::chrono::seconds(2), 1 << 30};
    const auto sent = upload_long(server, limits);
    ASSERT_FALSE(sent.got);
    EXPECT_TRUE(sentence(sent.got.error()).starts_with(std::string(unreachable) + "the transfer took longer"))
        << sentence(sent.got.error());
    // Some bytes but not all of them: the upload was moving when it was ended, which tells this
    // case from a failed connection and from a late reply.
    EXPECT_GT(sent.last_sent, 0u);
    EXPECT_LT(sent.last_sent, sent.total);
}

// The rule the desktop uploads by: half an hour, and a 400 MB mix at 256 kbit/s besides.
TEST(Upload, TheWholeUploadMayTakeWhatItsSizeNeedsOnASlowLine) {
    const UploadLimits limits;
    EXPECT_EQ(limits.whole.floor, std::chrono::minutes(30));
    // Worked through: 400,000,000 bytes at 256 kbit/s take 12,500 seconds. At 32 KiB a second the
    // allowance is 12,207 seconds, 293 too few, because 32 KiB is slightly more than 256 kbit; the
    // half hour on top brings it to 14,007. Lowering the floor or raising the rate has to keep
    // this margin.
    const std::uint64_t mix = 400'000'000;
    const auto at_256_kbit = std::chrono::seconds(mix * 8 / 256'000);
    EXPECT_GE(std::chrono::seconds(mix / limits.whole.bytes_per_second) + limits.whole.floor, at_256_kbit);
}

struct ReplyCase {
    // Chooses the call: upload when true, exchange_code when false. The same reply may mean
    // different things to the two.
    bool is_upload;
    json reply;
    // A leading "{web}" stands for the server's address, which isn't known until the server runs.
    // Leaving this empty is what marks a case as a failure.
    std::string ok;     // the result, when it succeeds
    std::string error;  // else the service's sentence
};

TEST(Replies, ReadStrictly) {
    // Builds a reply from a status and a raw body. The body stays text, so a case can hold what a
    // JSON library wouldn't write, such as a repeated key or words after the end.
    const auto text = [](const char* body, int status = 200) { return json{{"status", status}, {"body", body}}; };
    // The table also fixes which rule wins. An error text beats a result in the same reply. A
    // status of 500 or above beats the error text in the body. A 401 means a refused token for an
    // upload, but for a code exchange the service's own words are shown. Being asked to slow down
    // is recognised by status 429 or by the error's type, whatever the status. Sizes are tested at
    // the edge: a token of 2048 characters is kept and one of 2049 refused.
    const ReplyCase cases[] = {
        {false, text(R"({"access_token":"tok1"})"), "tok1", ""},
        {false, text(R"(["tok2", null])"), "tok2", ""},
        {false, text(R"(["tok2"])"), "", unreadable},
        {false, text(R"({"other":[1,{"a":2}],"access_token":" spaced "} )"), " spaced ", ""},
        {false, text(R"({"access_token":"","error":null})"), "", no_code},
        {false, text(R"({})"), "", no_code},
        {false, text(R"({"error":"invalid code"})"), "", "invalid code"},
        {false, text(R"({"error":""})"), "", ""},
        {false, text(R"({"error":{"message":"x"}})"), "", "Mixcloud refused the code: x."},
        {false, text(R"({"error":{"message":5}})"), "", unreadable},
        {false, text("<html>down</html>", 502), "", "Mixcloud had a problem on its side (HTTP 502). Try again later."},
        {false, text(R"({"access_token":5})"), "", unreadable},
        {false, json{{"status", 401}, {"body", "<html><body>Unauthorized</body></html>"}, {"content_type", "text/html"}}, "",
         "Mixcloud refused the code (HTTP 401)."},
        {false, text(R"({"access_token":"tok\u001b[2J\u0000\r\nmore"})"), "", unusable_token},
        {false, json{{"status", 200}, {"body", json{{"access_token", std::string(2049, 't')}}.dump()}}, "", unusable_token},
        {false, text(R"({"access_token":"t\u00f6k"})"), "", unusable_token},
        {false, json{{"status", 200}, {"body", json{{"access_token", std::string(2048, 't')}}.dump()}}, std::string(2048, 't'), ""},
        {false, text(R"({"error":"bad secret"})", 401), "", "bad secret"},
        {false, text(R"({"access_token":"a","access_token":"b"})"), "", unreadable},
        {false, text(R"({"access_token":"a"} and more)"), "", unreadable},
        {false, text(""), "", unreadable},
        {true, text(R"({"result":{"key":"/u/show/"},"error":"over quota"})"), "", "over quota"},
        {true, text(R"({"result":{"key":"/u/show/"},"error":""})"), "{web}/u/show/", ""},
        {true, text(R"({"result":["/u/a/"]})"), "{web}/u/a/", ""},
        {true, text(R"([{"key":"/u/b/"}, null])"), "{web}/u/b/", ""},
        {true, text(R"({})"), "", no_page},
        {true, text(R"({"result":{"key":""}})"), "", no_page},
        {true, text(R"({"result":null,"error":null})"), "", no_page},
        {true, text(R"({"result":"x"})"), "", unreadable},
        {true, text(R"({"result":{"key":"/a/","key":"/b/"}})"), "", unreadable},
        // The address goes on the clipboard and the status line: a key that is no path on the
        // website is refused, one of any size that could not be a show's is refused, and what
        // would act on a terminal or reorder text is escaped as an address escapes it.
        {true, text(R"js({"result":{"key":"javascript:alert(1)"}})js"), "", not_a_page},
        {true, text(R"({"result":{"key":"@evil.example/show/"}})"), "", not_a_page},
        {true, text(R"({"result":{"key":".evil.example/"}})"), "", not_a_page},
        {true, text(R"({"result":{"key":"/u/show\u001b]0;x\u0007/"}})"), "{web}/u/show%1B]0;x%07/", ""},
        {true, text(R"({"result":{"key":"/u/\u202eshow \"q\"/"}})"), "{web}/u/%E2%80%AEshow%20%22q%22/", ""},
        {true, json{{"status", 200}, {"body", json{{"result", {{"key", "/" + std::string(1023, 'k')}}}}.dump()}},
         "{web}/" + std::string(1023, 'k'), ""},
        {true, json{{"status", 200}, {"body", json{{"result", {{"key", "/" + std::string(9 << 20, 'k')}}}}.dump()}}, "",
         not_a_page},
        // A refused token, however it is said, asks for a new connection.
        {true, text(R"({"error":"Invalid access token"})", 401), "", token_refused},
        {true, text(R"({"error":{"type":"OAuthException","message":"Invalid access token"}})", 401), "", token_refused},
        {true, text(R"({"error":{"type":"OAuthException","message":"Expired"}})", 400), "", token_refused},
        {true, json{{"status", 401}, {"body", "<html>no</html>"}, {"content_type", "text/html"}}, "", token_refused},
        // A server in trouble: its status, and when to try again.
        {true, json{{"status", 500}, {"body", "<html>busy</html>"}, {"content_type", "text/html"}}, "",
         "Mixcloud had a problem on its side (HTTP 500). Try again later."},
        {true, text(R"({"error":"Internal error"})", 503), "", "Mixcloud had a problem on its side (HTTP 503). Try again later."},
        // Asked too often: when to ask again, however it is said.
        {true, text(R"({"error":{"type":"RateLimitException","message":"You are being rate limited."}})", 403), "",
         "Mixcloud refused the upload: You are being rate limited. Try again in a few minutes."},
        {true, text(R"({"error":{"type":"RateLimitException"}})", 403), "",
         "Mixcloud refused the upload. Try again in a few minutes."},
        {true, json{{"status", 429}, {"body", "slow down"}, {"content_type", "text/plain"}}, "",
         "Mixcloud refused the upload (HTTP 429). Try again in a few minutes."},
        {true, text(R"({"error":"Too many uploads"})", 429), "", "Too many uploads. Try again in a few minutes."},
        {false, text(R"({"error":{"type":"RateLimitException","message":"Slow down"}})", 403), "",
         "Mixcloud refused the code: Slow down. Try again in a few minutes."},
        {true, json{{"status", 413}, {"body", "too big"}, {"content_type", "text/plain"}}, "", "Mixcloud refused the upload (HTTP 413)."},
        {true, text(R"({"error":{"type":"ValidationException"}})", 400), "", "Mixcloud refused the upload."},
    };
    // Queued in table order, so the reply at a given place answers the call made for the same row.
    // A row must cause exactly one request, or all later rows would be compared with the wrong
    // reply.
    json replies = json::array();
    for (const ReplyCase& c : cases) replies.push_back(c.reply);
    ReplyServer server(replies);
    ServiceAt service(server.url());
    const std::string web = server.url().substr(0, server.url().size() - 1);
    TempDir dir;
    const auto mp3 = make_mp3(dir);
    for (const ReplyCase& c : cases) {
        const auto got = c.is_upload ? upload(token, mp3, "n", "d", {}) : exchange_code("id", client_secret, code);
        const std::string what = c.reply.dump();
        if (!c.ok.empty()) {
            ASSERT_TRUE(got) << what << ": " << got.error().text();
            // "{web}" is five characters long, so substr(5) leaves the path with its leading
            // slash, and `web` has had its own slash removed.
            std::string want = c.ok;
            if (want.starts_with("{web}")) want = web + want.substr(5);
            EXPECT_EQ(*got, want) << what;
        } else {
            ASSERT_FALSE(got) << what << ": " << *got;
            EXPECT_EQ(sentence(got.error()), c.error) << what;
        }
    }
    // Equal counts show that no reply, not even a 5xx or a 429, made the client ask again by
    // itself.
    ASSERT_EQ(server.requests(), static_cast<int>(std::size(cases)));
    // The first row is a code exchange, so request 1 shows how the id, secret and code are sent.
    // Keep an exchange at the top of the table, or this check reads an upload.
    const json first = server.request(1);
    EXPECT_EQ(first["method"], "GET");
    EXPECT_EQ(first["path"], fmt::format("/oauth/access_token?client_id=id&client_secret={}&code={}", client_secret, code));
}

// A code exchange whose reply is padded to near the size cap with empty objects is read whole,
// within the test's time limit.
TEST(Replies, AReplyNearTheSizeCapIsReadWhole) {
    // 10,400,000 is just under the 10,485,761 bytes that the masking test sends as too long. Many
    // small objects make the reader handle a great number of values, which costs far more than one
    // long string of the same size and would expose a reader whose time grows faster than the
    // input.
    const std::string body =
        vantorell_online::testing::padded_with_empty_objects(R"({"access_token":"tok1"})", 10'400'000);
    ReplyServer server(json::array({{{"status", 200}, {"body", body}}}));
    ServiceAt service(server.url());
    const auto got = exchange_code("id", client_secret, code);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(*got, "tok1");
}

TEST(Masking, NoFailureShowsTheTokenSecretOrCode) {
    std::vector<std::string> texts;
    // Takes the outcome of either call and collects its error text for the search at the end. An
    // unexpected success is reported here and also leaves the count below short.
    const auto keep = [&](const auto& got) {
        EXPECT_FALSE(got);
        if (!got) texts.push_back(got.error().text());
    };
    {
        const std::string url = closed_url();
        ServiceAt service(url);
        // Without the final slash the search finds the address whether or not a path follows it.
        const std::string base = url.substr(0, url.size() - 1);
        TempDir dir;
        const auto mp3 = make_mp3(dir);
        auto a = upload(token, mp3, "n", "d", {});
        keep(a);
        // Why it failed, in one sentence without the address that was asked.
        const auto failed_on = [&](const std::string& text) {
            EXPECT_EQ(text, "Mixcloud could not be reached: no connection could be made. Check the internet connection "
                            "and try again.");
            EXPECT_EQ(text.find(base), std::string::npos) << text;
            EXPECT_EQ(text.find("access_token"), std::string::npos) << text;
        };
        failed_on(sentence(a.error()));
        // The blanks and the slash make the client trim and escape the id on the way; neither may
        // change the sentence.
        auto b = exchange_code(" my app/1 ", client_secret, code);
        keep(b);
        failed_on(sentence(b.error()));
        // The file doesn't exist and its name contains the token, so an error that names the path
        // would give it away without any "access_token=" in front.
        keep(upload(token, dir / (std::string(token) + ".mp3"), "n", "d", {}));
    }
    {
        // Service sentences that echo what was sent.
        const auto text = [](std::string body) { return json{{"status", 400}, {"body", body}}; };
        ReplyServer server(json::array({
            text(fmt::format(R"({{"error":"token {} is not valid"}})", token)),
            text(fmt::format(R"({{"error":"secret {} and code {} do not match"}})", client_secret, code)),
            text(R"({"error":"retry with access_token=whatever"})"),
            json{{"status", 200}, {"fill", "x"}, {"size", 10485761}},
            json{{"status", 200}, {"fill", "x"}, {"size", 10485761}},
        }));
        ServiceAt service(server.url());
        TempDir dir;
        const auto mp3 = make_mp3(dir);
        auto a = upload(token, mp3, "n", "d", {});
        keep(a);
        // No "access_token=" stands before the echoed token, so hide_secret's markers alone
        // wouldn't catch it: the value that was sent has to be masked wherever it turns up.
        EXPECT_EQ(sentence(a.error()), "token (hidden) is not valid");
        auto b = exchange_code("id", client_secret, code);
        keep(b);
        EXPECT_EQ(sentence(b.error()), "secret (hidden) and code (hidden) do not match");
        auto c = upload(token, mp3, "n", "d", {});
        keep(c);
        // The opposite case: "whatever" is not the token that was sent, and it is masked because
        // of the marker before it.
        EXPECT_EQ(sentence(c.error()), "retry with access_token=(hidden)");
        keep(upload(token, mp3, "n", "d", {}));  // a reply too long to read
        keep(exchange_code("id", client_secret, code));
    }
    // Three failures from the closed address and five from the server. The count makes sure that
    // the search below covers each of them.
    ASSERT_EQ(texts.size(), 8u);
    for (const std::string& t : texts) {
        for (const char* secret : {token, client_secret, code}) {
            EXPECT_EQ(t.find(secret), std::string::npos) << t;
        }
    }
}

TEST(Addresses, SettingsWithoutTrailingSlash) {
    {
        // A variable that is set but empty has to count as not set, or the addresses would have no
        // host.
        EnvOverride web("VANTORELL_MIXCLOUD_URL", "");
        EnvOverride api("VANTORELL_MIXCLOUD_API_URL", "");
        EXPECT_EQ(vantorell_online::mixcloud::website_url(), "https://www.mixcloud.com");
        EXPECT_EQ(vantorell_online::mixcloud::api_url(), "https://api.mixcloud.com");
        // The id is trimmed first, so the blanks at its ends don't become "%20" while the one
        // inside does.
        EXPECT_EQ(vantorell_online::mixcloud::authorize_url(" my app/\xC3\xA9 "),
                  "https://www.mixcloud.com/oauth/authorize?client_id=my%20app%2F%C3%A9");
    }
    // The inner block has ended the empty override of the same variable by now, so the two never
    // overlap.
    EnvOverride web("VANTORELL_MIXCLOUD_URL", "http://127.0.0.1:8/");
    EXPECT_EQ(vantorell_online::mixcloud::website_url(), "http://127.0.0.1:8");
}

}  // namespace
