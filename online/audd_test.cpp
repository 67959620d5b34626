/*
 * Checks the AudD client from its pure parsers up to whole requests. The first tests feed
 * timecode_ms and read_reply tables of input and expected output. The Recognize tests start a
 * local ReplyServer with scripted answers, point the client at it with EndpointOverride, call
 * recognize_clip and then inspect both the result and what the server received. Several also use
 * PrivateTmp, so that a leftover clip file shows as a folder that is not empty. The last tables
 * pin how texts are cleaned, cut and stripped of secrets before they are shown or kept.
 */
#include "online/audd.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <atomic>
#include <thread>

#include <cmath>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "online/server_testing.h"
#include "online/wire.h"
#include "testing/testing.h"

namespace {

using nlohmann::json;
using vantorell_online::Recognition;
using vantorell_online::audd::read_reply;
using vantorell_online::audd::recognize_clip;
using vantorell_online::audd::timecode_ms;
using vantorell_online::testing::closed_url;
using vantorell_online::testing::EndpointOverride;
using vantorell_online::testing::ReplyServer;
using vantorell_testing::quote;
using vantorell_testing::shell;
using vantorell_testing::TempDir;

// The first "AudD: " is put in front by the error's text(); the sentence made in the client starts
// at the second.
const char* const not_a_result = "AudD: AudD replied with something that was not a recognition result";

// Pins which pieces are dropped and that the units follow from the count of what is left. " 1:30"
// and "-1:30" both lose their first piece, since a space or minus sign is no digit, and so read as
// 30 seconds.
TEST(Timecode, PiecesAndTheirCount) {
    struct Case { const char* text; std::uint64_t ms; };
    const Case cases[] = {
        {"03:25", 205000},   {"1:02:03", 3723000}, {"45", 45000},    {"+7:05", 425000},
        {"1:xx:30", 90000},  {" 1:30", 30000},     {"1:2:3:4", 0},   {"", 0},
        {"-1:30", 30000},    {"1.5", 0},           {"1:", 1000}, {"::", 0},
        {"18446744073709551615", 18446744073709551615ull},   // saturates rather than wrapping
        {"18446744073709551616:5", 5000},                     // beyond 64 bits: dropped
        {"+", 0},            {"++5", 0},
    };
    // The input is printed in quotes because some cases differ only by a space or are empty.
    for (const Case& c : cases) EXPECT_EQ(timecode_ms(c.text), c.ms) << '"' << c.text << '"';
}

TEST(Reply, HitsAndScores) {
    struct Case { const char* body; std::optional<Recognition> hit; };
    const Case cases[] = {
        {R"({"status":"success","result":{"artist":"Ann","title":"Song","album":"LP","song_link":"https://l/1",
             "timecode":"01:05","score":87.5}})",
         Recognition{"Ann", "Song", "LP", "https://l/1", 65000, 0.875f}},
        {R"({"status":"success","result":{"artist":"Ann","title":"Song","score":250}})",
         Recognition{"Ann", "Song", "", "", 0, 1.0f}},
        {R"({"status":"success","result":{"artist":"Ann","title":"Song","score":-3}})",
         Recognition{"Ann", "Song", "", "", 0, 0.0f}},
        {R"({"status":"success","result":{"artist":"Ann","title":"Song","album":null}})",
         Recognition{"Ann", "Song", "", "", 0, 1.0f}},
        {R"({"status":"success","result":{"title":"Only a title"}})", Recognition{"", "Only a title", "", "", 0, 1.0f}},
        {R"({"status":"success","result":{"album":"Neither"}})", std::nullopt},
        {R"({"status":"success","result":null})", std::nullopt},
        {R"({"status":"success"})", std::nullopt},
        // Keys nobody asked for are ignored, white space around the value is allowed.
        {" \n{\"status\":\"success\",\"result\":{\"artist\":\"A\",\"title\":\"T\",\"spotify\":{\"x\":1},"
         "\"release_date\":\"2020\",\"timecode\":\"99:99:99:99\"}}\r\n",
         Recognition{"A", "T", "", "", 0, 1.0f}},
        // A timecode beyond 32 bits of milliseconds is held at the largest.
        {R"({"status":"success","result":{"artist":"A","title":"T","timecode":"9999999"}})",
         Recognition{"A", "T", "", "", 4294967295u, 1.0f}},
    };
    for (const Case& c : cases) {
        // The outer result says whether the reply could be read and the inner optional whether it
        // named anything. The first must hold for all rows, so its error text is printed if it
        // does not.
        auto got = read_reply(c.body);
        ASSERT_TRUE(got) << c.body << ": " << got.error().text();
        // Compares optionals, so a row expecting nothing fails if a Recognition with empty names
        // comes back instead.
        EXPECT_EQ(*got, c.hit) << c.body;
    }
}

// Separates refusals the service put into words from replies of the wrong shape. A bad shape wins
// over the status: an "error" that is a string gives the shape message although the status says
// error. Repeated keys, text after the JSON value and a status that is not a string are shape
// faults as well.
TEST(Reply, RefusalsAndShapes) {
    struct Case { const char* body; const char* text; };
    const Case cases[] = {
        {R"({"status":"error","error":{"error_code":901,"error_message":"Recognition failed: no api_token"}})",
         "AudD: Recognition failed: no api_token"},
        {R"({"status":"error","error":{"error_code":901}})", "AudD: the recognition was refused"},
        {R"({"status":"error"})", "AudD: the recognition was refused"},
        {R"({"status":"Success","result":null})", "AudD: the recognition was refused"},
        {"[]", not_a_result},
        {"<html><body>Bad gateway</body></html>", not_a_result},
        {R"({"status":"success","result":null} trailing)", not_a_result},
        {R"({"status":"success"}{"status":"success"})", not_a_result},
        {R"({"result":null})", not_a_result},
        {R"({"status":1})", not_a_result},
        {R"({"status":null})", not_a_result},
        {R"({"status":"success","result":[]})", not_a_result},
        {R"({"status":"success","result":{"artist":5,"title":"T"}})", not_a_result},
        {R"({"status":"success","result":{"artist":"A","title":"T","score":"90"}})", not_a_result},
        {R"({"status":"error","error":"nope"})", not_a_result},
        {R"({"status":"error","status":"success"})", not_a_result},
        {R"({"status":"success","result":{"artist":"A","artist":"B","title":"T"}})", not_a_result},
        {"", not_a_result},
    };
    for (const Case& c : cases) {
        auto got = read_reply(c.body);
        ASSERT_FALSE(got) << c.body;
        // The whole text is compared, so rewording a message in the client means changing this
        // table too.
        EXPECT_EQ(got.error().text(), c.text) << c.body;
    }
}

// Points the client's temporary folder at a fresh folder while alive.
class PrivateTmp {
public:
    // The folder member is constructed before this body runs, so its path is ready. The old value
    // is copied because setenv may invalidate the pointer getenv returned.
    PrivateTmp() {
        if (const char* old = std::getenv("TMPDIR")) old_ = old;
        ::setenv("TMPDIR", dir_.path().c_str(), 1);
    }
    // Tells a variable that was unset from one that was set, and restores either state. This runs
    // before the folder member is destroyed, so TMPDIR no longer names the folder by the time that
    // goes.
    ~PrivateTmp() {
        if (old_) ::setenv("TMPDIR", old_->c_str(), 1);
        else ::unsetenv("TMPDIR");
    }
    // True after a call means that the client removed its temporary file.
    bool empty() const { return std::filesystem::is_empty(dir_.path()); }

private:
    TempDir dir_;
    std::optional<std::string> old_;
};

// Interleaved samples of a sine wave with a peak of 0.5, well inside full scale, so that no sample
// is clipped on the way to 24 bits. The index runs across the channels, so neighbours in one frame
// differ and a mix-up of channels would show.
std::vector<float> ramp(std::size_t frames, std::uint16_t channels) {
    std::vector<float> s(frames * channels);
    for (std::size_t i = 0; i < s.size(); ++i) s[i] = std::sin(static_cast<float>(i) * 0.01f) * 0.5f;
    return s;
}

// Follows one clip all the way: the result, the raw bytes sent, the form as another parser reads
// it, and the audio as another program decodes it.
TEST(Recognize, SendsTheExactForm) {
    ReplyServer server(json::array({{{"status", 200},
                                     {"body", R"({"status":"success","result":{"artist":"Ann","title":"Song",
                                                 "timecode":"00:42","score":90}})"}}}));
    EndpointOverride endpoint(server.url());
    PrivateTmp tmp;
    // Half a second of stereo: 22050 frames, which makes 44100 samples.
    const auto samples = ramp(44100 / 2, 2);
    // The quote and the semicolon would matter inside a header parameter. As a part's value they
    // must arrive unchanged.
    auto got = recognize_clip(samples, 44100, 2, "tok\"en;1");
    ASSERT_TRUE(got) << got.error().text();
    ASSERT_TRUE(*got);
    // "00:42" is 42 seconds or 42000 ms, and a score of 90 gives 0.9. The members the reply left
    // out stay empty.
    EXPECT_EQ(**got, (Recognition{"Ann", "Song", "", "", 42000, 0.9f}));
    EXPECT_TRUE(tmp.empty());

    ASSERT_EQ(server.requests(), 1);
    const json request = server.request(1);
    EXPECT_EQ(request["method"], "POST");
    EXPECT_EQ(request["path"], "/");
    std::string content_type;
    for (const auto& h : request["headers"]) {
        if (h[0] == "Content-Type") content_type = h[1];
    }
    ASSERT_TRUE(content_type.starts_with("multipart/form-data; boundary=vantorell")) << content_type;
    // Taken from what was actually sent, since the boundary differs from request to request and
    // the expected body below is built around it.
    const std::string boundary = content_type.substr(content_type.find('=') + 1);
    EXPECT_EQ(boundary.size(), std::string("vantorell").size() + 32);

    // Byte for byte: the framing around the token and the file.
    const std::string body = server.body(1);
    const std::string head = fmt::format(
        "--{0}\r\nContent-Disposition: form-data; name=\"api_token\"\r\n\r\ntok\"en;1\r\n--{0}\r\n"
        "Content-Disposition: form-data; name=\"file\"; filename=\"clip.wav\"\r\nContent-Type: audio/wav\r\n\r\n",
        boundary);
    EXPECT_EQ(body.substr(0, head.size()), head);
    EXPECT_TRUE(body.ends_with(fmt::format("\r\n--{}--\r\n", boundary)));
    // The total leaves no room for stray bytes in the middle, which the checks on both ends cannot
    // see. The samples take 44100 * 3 = 132300 bytes; the closing line adds the boundary and eight
    // characters, its two line breaks and four hyphens.
    EXPECT_EQ(body.size(), head.size() + 68 + samples.size() * 3 + boundary.size() + 8);

    // The same form as Python's email parser reads it.
    const json& form = request["form"];
    // Zero defects means that the parser found nothing to repair. The exact count of fields rules
    // out an extra part.
    EXPECT_EQ(form["defects"], 0);
    ASSERT_EQ(form["fields"].size(), 2u);
    EXPECT_EQ(form["fields"][0]["name"], "api_token");
    EXPECT_EQ(form["fields"][0]["value"], "tok\"en;1");
    EXPECT_EQ(form["fields"][1]["name"], "file");
    EXPECT_EQ(form["fields"][1]["filename"], "clip.wav");
    EXPECT_EQ(form["fields"][1]["content_type"], "audio/wav");

    // The clip as sox reads it: 24-bit, the recording's rate and channels, every frame.
    const std::string clip = quote(server.file(1).string());
    EXPECT_EQ(shell("sox --i -r " + clip).out, "44100\n");
    EXPECT_EQ(shell("sox --i -c " + clip).out, "2\n");
    EXPECT_EQ(shell("sox --i -b " + clip).out, "24\n");
    // sox counts samples per channel here, hence 22050 and not 44100. The expected texts end in a
    // line break because the command's output is compared whole.
    EXPECT_EQ(shell("sox --i -s " + clip).out, "22050\n");
    // Its samples are the clip's own, to 24-bit precision.
    const std::string raw = shell("sox " + clip + " -t raw -e floating-point -b 32 -").out;
    ASSERT_EQ(raw.size(), samples.size() * sizeof(float));
    // The odd step visits even and odd indexes in turn, and with them both channels, without
    // comparing all 44100 samples.
    for (std::size_t i = 0; i < samples.size(); i += 997) {
        float v;
        // Copied rather than read through a cast pointer, since the bytes sit in a string and are
        // not float objects.
        std::memcpy(&v, raw.data() + i * sizeof(float), sizeof v);
        // One 24-bit step is 1 / 8388608, about 1.2e-7, so the tolerance allows a little more than
        // one step of rounding.
        EXPECT_NEAR(v, samples[i], 2e-7f) << i;
    }
}

// Shows that the token stays a value even when it looks like form framing. Both calls send
// identical input, so a difference between the two requests does not come from the data.
TEST(Recognize, NoValueBreaksOutOfItsPart) {
    ReplyServer server(json::array({{{"status", 200}, {"body", R"({"status":"success"})"}}}));
    EndpointOverride endpoint(server.url());
    // A token that tries to close its part and add a field of its own.
    const std::string token = "t\r\n--vantorell\r\nContent-Disposition: form-data; name=\"x\"\r\n\r\ny";
    const auto samples = ramp(100, 1);
    ASSERT_TRUE(recognize_clip(samples, 8000, 1, token));
    ASSERT_TRUE(recognize_clip(samples, 8000, 1, token));
    const json a = server.request(1), b = server.request(2);
    // A third field here would mean that the text inside the token had been read as a part of its
    // own.
    ASSERT_EQ(a["form"]["fields"].size(), 2u);
    EXPECT_EQ(a["form"]["fields"][0]["value"], token);
    // A fresh boundary per request.
    EXPECT_NE(a["headers"].dump(), b["headers"].dump());
}

// Runs each way a reply can fail through the whole client and compares the full message. An
// explained refusal keeps its words even under HTTP 500, while a body claiming success is
// overruled by the error status.
TEST(Recognize, FailureRows) {
    // The text is a format pattern: its {} stands for the server's address, which is known only
    // once the server runs.
    struct Case { json reply; const char* text; };
    const std::string refusal = R"({"status":"error","error":{"error_code":900,"error_message":"Wrong API token"}})";
    // The first reply is 10485761 bytes long, one more than the limit its message names.
    const Case cases[] = {
        {{{"status", 200}, {"fill", "x"}, {"size", 10485761}},
         "AudD: AudD sent an unreadable reply ({}: the reply is longer than 10485760 bytes)"},
        {{{"status", 502}, {"body", "<html>Bad gateway</html>"}, {"content_type", "text/html"}}, not_a_result},
        {{{"status", 200}, {"body", R"({"status":"success"} and more)"}}, not_a_result},
        {{{"status", 200}, {"body", refusal}}, "AudD: Wrong API token"},
        {{{"status", 200}, {"body", R"({"status":"error"})"}}, "AudD: the recognition was refused"},
        {{{"status", 500}, {"body", refusal}}, "AudD: Wrong API token"},
        // An error status is never a naming, whatever its body says.
        {{{"status", 500}, {"body", R"({"status":"success","result":{"artist":"A","title":"T"}})"}},
         "AudD: AudD answered with an error (HTTP 500)"},
        {{{"status", 503}, {"body", R"({"status":"success","result":null})"}}, "AudD: AudD answered with an error (HTTP 503)"},
        {{{"status", 404}, {"body", R"({"status":"success"})"}}, "AudD: AudD answered with an error (HTTP 404)"},
    };
    // One server answers the cases in turn.
    json replies = json::array();
    // The replies must stand in the order of the cases, because the loop below matches them by
    // position alone.
    for (const Case& c : cases) replies.push_back(c.reply);
    ReplyServer server(replies);
    EndpointOverride endpoint(server.url());
    PrivateTmp tmp;
    const auto samples = ramp(1000, 1);
    for (const Case& c : cases) {
        auto got = recognize_clip(samples, 8000, 1, "secret-token");
        ASSERT_FALSE(got) << c.reply.dump().substr(0, 80);
        // Patterns without a {} ignore the extra argument, so one call serves all the rows.
        EXPECT_EQ(got.error().text(), fmt::format(fmt::runtime(c.text), server.url()));
        EXPECT_EQ(got.error().text().find("secret-token"), std::string::npos);
    }
    // One request per case: a client that tried again after an error would use up the next case's
    // reply and fail here.
    EXPECT_EQ(server.requests(), static_cast<int>(std::size(cases)));
    // Checked once after all the failures, as a file left by any one of them would still be lying
    // there.
    EXPECT_TRUE(tmp.empty());
}

// A hit whose reply is padded to near the size cap with empty objects is read whole, within
// the test's time limit (a reading in the square of the size took about forty minutes).
TEST(Recognize, AReplyNearTheSizeCapIsReadWhole) {
    // 10,400,000 bytes stay under the limit of 10,485,760, so the reply must be accepted and the
    // hit in front of the padding found.
    const std::string body = vantorell_online::testing::padded_with_empty_objects(
        R"({"status":"success","result":{"artist":"Ann","title":"Song"}})", 10'400'000);
    ReplyServer server(json::array({{{"status", 200}, {"body", body}}}));
    EndpointOverride endpoint(server.url());
    PrivateTmp tmp;
    auto got = recognize_clip(ramp(1000, 1), 8000, 1, "secret-token");
    ASSERT_TRUE(got) << got.error().text();
    ASSERT_TRUE(*got);
    EXPECT_EQ((**got).artist, "Ann");
    EXPECT_EQ((**got).title, "Song");
}

// When nobody answers, the message must say so and name the address, and not speak of an
// unreadable reply.
TEST(Recognize, UnreachableServiceIsNoReply) {
    const std::string url = closed_url();
    EndpointOverride endpoint(url);
    PrivateTmp tmp;
    const auto samples = ramp(1000, 1);
    auto got = recognize_clip(samples, 8000, 1, "secret-token");
    ASSERT_FALSE(got);
    const std::string text = got.error().text();
    // Only the start is pinned; the reason after the colon comes from the transport and may be
    // worded differently from system to system.
    EXPECT_TRUE(text.starts_with("AudD: could not reach AudD (" + url + ": ")) << text;
    EXPECT_TRUE(text.ends_with(")")) << text;
    EXPECT_EQ(text.find("secret-token"), std::string::npos);
    // The clip is written before the connection is tried, so a failed connection has a file to
    // clean up too.
    EXPECT_TRUE(tmp.empty());
}

// A server whose certificate nobody vouches for must not be given the token. The failure is
// reported like an unreachable service, since no reply came.
TEST(Recognize, SelfSignedCertificateIsRefused) {
    TempDir dir;
    const auto cert = dir / "cert.pem", key = dir / "key.pem";
    // The certificate names the loopback address as subject and as alternative name, which leaves
    // the missing trusted issuer as the ground for refusal rather than a wrong host name.
    vantorell_testing::must(fmt::format(
        "openssl req -x509 -newkey rsa:2048 -nodes -keyout {} -out {} -days 1 -subj /CN=127.0.0.1 "
        "-addext subjectAltName=IP:127.0.0.1 2>/dev/null",
        quote(key.string()), quote(cert.string())));
    ReplyServer server(json::array({{{"status", 200}, {"body", R"({"status":"success"})"}}}),
                       std::pair{cert, key});
    EndpointOverride endpoint(server.url("https"));
    const auto samples = ramp(1000, 1);
    auto got = recognize_clip(samples, 8000, 1, "secret-token");
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().text().starts_with("AudD: could not reach AudD (" + server.url("https") + ": "))
        << got.error().text();
    // The connection has to end during the handshake: had the server seen a request, the token
    // would already have been sent.
    EXPECT_EQ(server.requests(), 0);
}

// A sample rate of 0 is turned down in write_clip, after the temporary file was created, so this
// also covers its removal on an early return.
TEST(Recognize, ClipThatCannotBeWrittenIsAnAudioError) {
    PrivateTmp tmp;
    // Should the check on the rate be lost, the request goes to a closed address and the test
    // fails locally instead of reaching the public service.
    EndpointOverride endpoint(closed_url());
    const auto samples = ramp(10, 1);
    auto got = recognize_clip(samples, 0, 1, "t");
    ASSERT_FALSE(got);
    // The kind of error matters, not just its text: recognize_clip has to pass an audio error on
    // without making a service error of it.
    ASSERT_NE(got.error().get<vantorell_audio::AudioError>(), nullptr);
    EXPECT_TRUE(tmp.empty());
}

TEST(Recognize, TemporaryFileIsPrivate) {
    // Caught while it exists: the server sees the request while the client still holds the file.
    ReplyServer server(json::array({{{"status", 200}, {"body", R"({"status":"success"})"}}}));
    EndpointOverride endpoint(server.url());
    PrivateTmp tmp;
    const char* tmpdir = std::getenv("TMPDIR");
    // The two threads share these flags: the watcher stops once it has a mode or is told to, and
    // -1 means that no file was seen yet.
    std::atomic<bool> stop = false;
    std::atomic<int> mode = -1;
    std::string seen;
    std::thread watch([&] {
        while (!stop && mode < 0) {
            std::error_code ec;
            // The error_code form turns a failed listing into an empty one instead of an
            // exception, which would end the program if it left the thread.
            for (const auto& entry : std::filesystem::directory_iterator(tmpdir, ec)) {
                struct stat st{};
                // The client may remove the file between the listing and this call; a failed stat
                // just means looking again.
                if (::stat(entry.path().c_str(), &st) == 0) {
                    // The plain string is written by the watcher and read by the test only after
                    // join, so it needs no lock.
                    seen = entry.path().filename().string();
                    // The mask drops the file type bits and keeps the permissions, so that the
                    // value can be compared with 0600.
                    mode = static_cast<int>(st.st_mode & 07777);
                }
            }
        }
    });
    // Twelve seconds of stereo are 1,152,000 samples or 3,456,000 bytes of audio, which keeps the
    // file in place long enough to be noticed.
    const auto samples = ramp(48000 * 12, 2);
    // The watcher can miss a file that comes and goes between two listings, so up to 20 clips are
    // sent until one was seen.
    for (int i = 0; i < 20 && mode < 0; ++i) ASSERT_TRUE(recognize_clip(samples, 48000, 2, "t"));
    stop = true;
    watch.join();
    ASSERT_GE(mode, 0) << "the temporary file was never seen";
    EXPECT_EQ(mode, 0600);
    EXPECT_TRUE(seen.starts_with("vantorell-audd-") && seen.ends_with(".wav")) << seen;
    EXPECT_TRUE(tmp.empty());
}

// Pins what a failure text looks like once shown. A secret that begins with another is hidden
// whole, with no "2" left over from "tok-12". User information is cut from addresses even when it
// is not listed as a secret, while an "@" in plain text or in a path stays.
TEST(ShownText, SecretsUserInformationControlsAndLength) {
    using vantorell_online::wire::shown;
    struct Case { std::string text; std::vector<std::string> secrets; std::string want; };
    // Control characters become one space each, so the byte before " end" leaves two spaces. The
    // limit is 300 characters, not bytes: "é" and 299 more letters fit, and what follows is
    // replaced by an ellipsis.
    const Case cases[] = {
        {"bad token tok-1, try tok-12", {"tok-1", "tok-12"}, "bad token (hidden), try (hidden)"},
        {"https://ann:pw@api.example/x?a=1 and http://b@h:8/", {}, "https://api.example/x?a=1 and http://h:8/"},
        {"a mail@example.org is not an address", {}, "a mail@example.org is not an address"},
        {"http://h/path@not-userinfo", {}, "http://h/path@not-userinfo"},
        {"title\x1b]0;owned\x07 end\ncut", {}, "title ]0;owned  end cut"},
        {"", {""}, ""},
        {std::string(400, 'x'), {}, std::string(300, 'x') + "…"},
        {"é" + std::string(299, 'y') + "é", {}, "é" + std::string(299, 'y') + "…"},
    };
    // Only the first 60 bytes of the input are printed on failure, because some rows are long.
    for (const Case& c : cases) EXPECT_EQ(shown(c.text, c.secrets), c.want) << c.text.substr(0, 60);
}

// Pins how names from the service are taken in. Marks that reorder text vanish without a gap,
// control characters and line separators become spaces, and the ends are trimmed. Bytes that are
// not UTF-8 are replaced one by one.
TEST(ServiceText, ControlsAndMarksAreLeftOutAndLongTextsCut) {
    using vantorell_online::wire::service_text;
    struct Case { std::string text; std::string want; };
    // The cut at 300 characters applies to what cleaning leaves: spaces at either end of a
    // 300-letter name bring no ellipsis. With 299 letters, a space and a "y", the cut falls after
    // the space, which is trimmed before the ellipsis is added.
    const Case cases[] = {
        {"Arlo Venn", "Arlo Venn"},
        {"  Arlo\tVenn \n", "Arlo Venn"},
        {"\u202EnneV olrA", "nneV olrA"},
        {"\u2066Arlo\u200E \u200FVenn\u2069\u202A\u202B\u202C\u202D\u2067\u2068\u061C", "Arlo Venn"},
        {"Night\x1b[2J\r\nFerry\x7f\xc2\x9b", "Night [2J  Ferry"},
        {"line\u2028para\u2029end", "line para end"},
        {"bad \xff\xfe bytes", "bad \uFFFD\uFFFD bytes"},
        {"\u202E\u200F \x01 ", ""},
        {std::string(300, 'x'), std::string(300, 'x')},
        {std::string(300, 'x') + "   \u200F ", std::string(300, 'x')},
        {std::string(301, 'x'), std::string(300, 'x') + "\u2026"},
        {"   " + std::string(300, 'x'), std::string(300, 'x')},
        {std::string(299, 'x') + " y", std::string(299, 'x') + "\u2026"},
        {std::string(9 << 20, 'E'), std::string(300, 'E') + "\u2026"},
    };
    for (const Case& c : cases) EXPECT_EQ(service_text(c.text), c.want) << c.text.substr(0, 60);
    // A link is given its own, larger limit, and a mark inside it is removed like one in a name.
    EXPECT_EQ(service_text("https://lis.tn/\u202Eabc", 2048), "https://lis.tn/abc");
}

// The names of a hit are taken in clean and short however the service sends them: marks that
// reorder text and control characters left out, an album of 9 MiB (a reply just under the
// limit) cut, a song link too long to be one left out.
TEST(Recognize, NamesAreTakenInCleanAndShort) {
    // 9 << 20 is 9,437,184 letters, large enough to need the cut and still below the limit on the
    // whole reply.
    const std::string album = "\u202E" + std::string(9 << 20, 'E');
    // 5015 characters in all, over the 2048 kept for a link.
    const std::string link = "https://lis.tn/" + std::string(5000, 'l');
    // Two replies for two calls: the first has real names with marks around and inside them, the
    // second has names that clean down to nothing.
    ReplyServer server(json::array({{{"status", 200},
                                     {"body", json{{"status", "success"},
                                                   {"result", {{"artist", "\u2067Arlo\u200F Venn\u2069"},
                                                               {"title", "Night\x1b[2J\r\nFerry\u202C"},
                                                               {"album", album},
                                                               {"song_link", link},
                                                               {"score", 90}}}}
                                                  .dump()}},
                                    {{"status", 200},
                                     {"body", json{{"status", "success"},
                                                   {"result", {{"artist", "\u202E\u200F"}, {"title", " \x1b\u2066"}}}}
                                                  .dump()}}}));
    EndpointOverride endpoint(server.url());
    PrivateTmp tmp;
    const auto samples = ramp(8000, 1);
    auto got = recognize_clip(samples, 8000, 1, "t");
    ASSERT_TRUE(got) << got.error().text();
    ASSERT_TRUE(*got);
    // The album keeps 300 letters and gains an ellipsis, but the link is empty rather than cut, as
    // a shortened link would lead nowhere. The carriage return and the line feed in the title
    // leave a space each.
    EXPECT_EQ(**got, (Recognition{"Arlo Venn", "Night [2J  Ferry", std::string(300, 'E') + "\u2026", "", 0, 0.9f}));
    // Names of nothing but marks and controls name nothing.
    auto blank = recognize_clip(samples, 8000, 1, "t");
    ASSERT_TRUE(blank) << blank.error().text();
    EXPECT_FALSE(*blank);
}

// Covers both ways a secret can come back: in words the service sends and in the transport's own
// message about the address.
TEST(Recognize, FailureTextsAreCutAndKeepSecrets) {
    // The service echoes the token in a long refusal; the address carries credentials.
    const std::string echo = "Wrong token secret-token: " + std::string(9'000'000, 'z');
    ReplyServer server(json::array({{{"status", 200}, {"body", json{{"status", "error"},
                                                                    {"error", {{"error_message", echo}}}}.dump()}}}));
    const std::string url = server.url();
    // The scheme is taken off the server's address and put back with a user name and password
    // behind it, so the requests still reach the same server.
    EndpointOverride endpoint("http://ann:pass-word@" + url.substr(std::string("http://").size()));
    PrivateTmp tmp;
    const auto samples = ramp(1000, 1);
    auto refused = recognize_clip(samples, 8000, 1, "secret-token");
    ASSERT_FALSE(refused);
    // Hiding comes before cutting: "Wrong token (hidden): " has 22 characters, which leaves 278 of
    // the 300 for the letters that follow.
    EXPECT_EQ(refused.error().text(), "AudD: Wrong token (hidden): " + std::string(300 - 22, 'z') + "…");

    const std::string closed = closed_url();
    // Replaces the address while the first override is still alive; the two are undone in reverse
    // order at the end of the test.
    EndpointOverride unreachable("http://ann:pass-word@" + closed.substr(std::string("http://").size()));
    auto lost = recognize_clip(samples, 8000, 1, "secret-token");
    ASSERT_FALSE(lost);
    const std::string text = lost.error().text();
    // The address itself stays readable in the message, with just the user information gone from
    // it.
    EXPECT_TRUE(text.starts_with("AudD: could not reach AudD (" + closed + ": ")) << text;
    // The user name is looked for apart from the password, since hiding the password alone would
    // leave it standing.
    EXPECT_EQ(text.find("ann"), std::string::npos) << text;
    EXPECT_EQ(text.find("pass-word"), std::string::npos) << text;
    EXPECT_TRUE(tmp.empty());
}

}  // namespace
