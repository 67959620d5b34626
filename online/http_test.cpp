/*
 * Runs send against a local ReplyServer, which is given a JSON list of replies and records what it
 * receives. Each test makes its requests in the order of that list, then looks up the recorded
 * requests and bodies by number, counting from 1. Cases that need no server either fail before
 * connecting or aim at a loopback port where no listener is expected.
 */
#include "online/http.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "online/server_testing.h"
#include "testing/testing.h"

namespace {

using nlohmann::json;
using vantorell_online::http::HttpError;
using vantorell_online::http::Method;
using vantorell_online::http::Request;
using vantorell_online::http::send;
using vantorell_online::http::Streamed;
using vantorell_online::testing::ReplyServer;

// Compares names exactly, case included, and returns the first match. A missing header gives a
// visible marker, so the failed comparison shows what happened.
std::string header(const json& request, const std::string& name) {
    for (const auto& h : request["headers"]) {
        if (h[0] == name) return h[1];
    }
    return "(absent)";
}

TEST(Http, RepliesOfAnyStatusAreRead) {
    ReplyServer server(json::array({
        {{"status", 404}, {"hex", "6e6f20ff6c756b"}},  // "no " 0xff "luk": the bad byte is replaced
        {{"status", 200}, {"body", "posted"}},
        {{"status", 503}, {"body", "from a file"}},
    }));
    Request get;
    get.url = server.url() + "where?q=1";
    get.headers = {{"X-Probe", "one two"}};
    auto a = send(get);
    ASSERT_TRUE(a) << a.error().text;
    EXPECT_EQ(a->status, 404);
    // The single byte 0xff is not valid UTF-8 and comes back as the three bytes of U+FFFD.
    EXPECT_EQ(a->body, "no \xEF\xBF\xBD" "luk");

    Request post;
    post.method = Method::Post;
    post.url = server.url() + "up";
    post.headers = {{"Content-Type", "text/plain"}};
    // The length is given because the literal holds a zero byte; without it the string would stop
    // after "hello".
    post.body = std::string("hello\0there", 11);
    auto b = send(post);
    ASSERT_TRUE(b) << b.error().text;
    EXPECT_EQ(b->body, "posted");

    vantorell_testing::TempDir dir;
    // Larger than curl's 64 KiB upload buffer, so on_file_read has to deliver it over several
    // calls.
    const std::string big(300000, 'z');
    vantorell_testing::write_file(dir / "payload", big);
    post.body = dir / "payload";
    auto c = send(post);
    ASSERT_TRUE(c) << c.error().text;
    EXPECT_EQ(c->status, 503);

    ASSERT_EQ(server.requests(), 3);
    const json r1 = server.request(1), r2 = server.request(2);
    EXPECT_EQ(r1["method"], "GET");
    EXPECT_EQ(r1["path"], "/where?q=1");
    EXPECT_EQ(header(r1, "X-Probe"), "one two");
    EXPECT_EQ(r2["method"], "POST");
    EXPECT_EQ(r2["path"], "/up");
    EXPECT_EQ(header(r2, "Content-Length"), "11");
    EXPECT_EQ(server.body(2), std::string("hello\0there", 11));
    EXPECT_EQ(server.body(3), big);
}

TEST(Http, NoReplyAndUnreadableReplyAreTold) {
    ReplyServer server(json::array({
        {{"status", 200}, {"body", "cut short"}, {"missing", 100}},
        {{"status", 200}, {"fill", "y"}, {"size", 10485760}},
    }));
    Request get;
    get.url = server.url();
    auto cut = send(get);
    ASSERT_FALSE(cut);
    // The status 200 arrived before the body broke off, which makes this Unreadable rather than
    // NoReply.
    EXPECT_EQ(cut.error().kind, HttpError::Kind::Unreadable);
    EXPECT_TRUE(cut.error().text.starts_with(server.url() + ": ")) << cut.error().text;

    auto largest = send(get);  // exactly the limit is still read
    ASSERT_TRUE(largest) << largest.error().text;
    EXPECT_EQ(largest->body.size(), 10485760u);

    Request nowhere;
    nowhere.url = "http://127.0.0.1:9/";
    auto none = send(nowhere);
    ASSERT_FALSE(none);
    // No status line ever came, so the status stays 0 and the kind is NoReply.
    EXPECT_EQ(none.error().kind, HttpError::Kind::NoReply);
    EXPECT_TRUE(none.error().text.starts_with("http://127.0.0.1:9/: ")) << none.error().text;
}

TEST(Http, RefusesWhatItCannotSendSafely) {
    Request bad_header;
    bad_header.url = "http://127.0.0.1:9/";
    bad_header.headers = {{"X-A", "b\r\nX-Injected: 1"}};
    auto a = send(bad_header);
    ASSERT_FALSE(a);
    // Headers are checked before the transfer starts, so the reason names the header and not the
    // failed connection.
    EXPECT_EQ(a.error().text, "http://127.0.0.1:9/: the header \"X-A\" is not a single line");

    Request other_scheme;
    // The list of allowed protocols leaves out file, so curl refuses the address before opening
    // anything.
    other_scheme.url = "file:///etc/passwd";
    auto b = send(other_scheme);
    ASSERT_FALSE(b);
    EXPECT_EQ(b.error().kind, HttpError::Kind::NoReply);

    Request missing_file;
    missing_file.method = Method::Post;
    missing_file.url = "http://127.0.0.1:9/";
    missing_file.body = std::filesystem::path("/nonexistent/payload");
    auto c = send(missing_file);
    ASSERT_FALSE(c);
    // The body file is opened before any connection is tried, hence a local reason although
    // nothing need be listening at the address.
    EXPECT_EQ(c.error().text, "http://127.0.0.1:9/: could not read /nonexistent/payload: No such file or directory (os error 2)");
}

// A descriptor closed on every way out of a test.
struct Fd {
    int fd;
    ~Fd() { ::close(fd); }
};

TEST(Http, StreamedBodyGoesOutInItsPieces) {
    ReplyServer server(json::array({{{"status", 200}, {"body", "ok"}}}));
    vantorell_testing::TempDir dir;
    std::string middle(200000, '\0');
    // i * 7 alone would repeat every 256 bytes. Adding i / 251 shifts the pattern as it goes, so a
    // block sent twice or from the wrong offset shows up in the comparison.
    for (std::size_t i = 0; i < middle.size(); ++i) middle[i] = static_cast<char>(i * 7 + i / 251);
    vantorell_testing::write_file(dir / "middle", middle);
    const Fd file{::open((dir / "middle").c_str(), O_RDONLY | O_CLOEXEC)};

    Request post;
    post.method = Method::Post;
    post.url = server.url();
    // Head and tail are 5 bytes each, which gives the 10 added to the expected lengths below.
    post.body = Streamed{"head|", file.fd, middle.size(), "|tail", dir / "middle"};
    std::uint64_t last_sent = 0, to_send = 0;
    post.progress = [&](const vantorell_online::http::Progress& p) { last_sent = p.sent, to_send = p.to_send; };
    auto got = send(post);
    ASSERT_TRUE(got) << got.error().text;
    EXPECT_EQ(server.body(1), "head|" + middle + "|tail");
    int lengths = 0;
    const json request = server.request(1);
    // Counted by hand because header() stops at the first match and would miss a duplicate.
    for (const auto& h : request["headers"]) lengths += h[0] == "Content-Length" ? 1 : 0;
    EXPECT_EQ(lengths, 1);
    EXPECT_EQ(header(request, "Content-Length"), std::to_string(middle.size() + 10));
    EXPECT_EQ(to_send, middle.size() + 10);
    EXPECT_EQ(last_sent, to_send);

    // A file that holds less than it should: the request ends as a local failure.
    post.body = Streamed{"head|", file.fd, middle.size() + 1, "|tail", dir / "middle"};
    // The descriptor was already read to its end, yet works again because on_pieces_read gives
    // pread its own offsets. After 200000 bytes the next read returns 0 with one byte still owed,
    // which aborts the request.
    auto short_file = send(post);
    ASSERT_FALSE(short_file);
    EXPECT_EQ(short_file.error().kind, HttpError::Kind::Local);
    ASSERT_TRUE(short_file.error().io);
    // The address is put in front of HttpError::text only; `io` keeps the bare reason.
    EXPECT_EQ(short_file.error().io->text(),
              "could not read " + (dir / "middle").string() + ": it ended before all of it was sent");
}

TEST(Http, StalledTransferEnds) {
    ReplyServer server(json::array({{{"status", 200}, {"stall", 120}}}));
    vantorell_testing::TempDir dir;
    // More than the loopback connection's buffers hold; sparse, so quick to make.
    vantorell_testing::write_file(dir / "big", "");
    // 64 << 20 is 67108864 bytes, the same size the Streamed body announces below.
    ASSERT_EQ(::truncate((dir / "big").c_str(), 64 << 20), 0);
    const Fd file{::open((dir / "big").c_str(), O_RDONLY | O_CLOEXEC)};
    Request post;
    post.method = Method::Post;
    post.url = server.url();
    // Zero lifts the limit on the whole exchange, leaving the stall limit to end it.
    post.timeout = std::chrono::milliseconds(0);
    post.body = Streamed{"", file.fd, 64 << 20, "", dir / "big"};
    // Each window must move 1024 bytes within one second. Once the connection's buffers are full
    // nothing more goes out, and the next full window ends the transfer. reply_wait stays zero, so
    // it plays no part.
    post.stall = vantorell_online::http::StallLimit{1024, std::chrono::seconds(1)};
    auto got = send(post);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind, HttpError::Kind::NoReply);
    EXPECT_EQ(got.error().text, server.url() + ": the transfer stalled: fewer than 1024 bytes a second for 1 seconds");
}

}  // namespace
