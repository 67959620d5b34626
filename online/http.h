// A small blocking HTTP client over libcurl, shared by the recognition client, the Mixcloud client
// and the release check. One call makes one request on a fresh handle: no cookies, no redirects,
// only http and https, TLS peers always verified against the system's trust store. A reply of any
// status, error statuses included, is a reply; its body is read as text of at most
// max_body_bytes, with ill-formed UTF-8 replaced.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/error.h"

namespace vantorell_online::http {

inline constexpr std::size_t max_body_bytes = 10'485'760;

enum class Method { Get, Post };

struct Header {
    std::string name;
    std::string value;
};

// A body sent in three pieces without gathering it first: `head`, then the first `size` bytes of
// the file open as `fd` (read at their offsets; the caller keeps the descriptor open for the
// call), then `tail`. The Content-Length header is their sum. A file that ends before `size`
// bytes, or cannot be read, aborts the request (HttpError::Kind::Local). `path` names the file
// in messages.
struct Streamed {
    std::string head;
    int fd = -1;
    std::uint64_t size = 0;
    std::string tail;
    std::filesystem::path path;
};

// What a request sends: nothing, bytes held in memory, a file streamed from disk, or pieces.
using Body = std::variant<std::monostate, std::string, std::filesystem::path, Streamed>;

// Ends a transfer that moves fewer than bytes_per_second × time bytes within `time`.
struct StallLimit {
    std::uint64_t bytes_per_second = 0;
    std::chrono::milliseconds time{0};
};

// A limit on the whole transfer that fits its length: `floor`, plus the time the bytes to move
// (the body's length, and the reply's once announced) take at `bytes_per_second`. Zero bytes per
// second: the floor alone.
struct SizedLimit {
    std::chrono::milliseconds floor{0};
    std::uint64_t bytes_per_second = 0;
};

// How far a request has come: body bytes sent of to_send, reply bytes received of to_receive
// (0 while the reply's length is unknown).
struct Progress {
    std::uint64_t sent = 0;
    std::uint64_t to_send = 0;
    std::uint64_t received = 0;
    std::uint64_t to_receive = 0;
};

// Where a reply body of a status below 400 goes instead of memory: written to the open
// descriptor `fd` as it arrives, at most `max_bytes` of it (a longer body, or a Content-Length
// above that, ends the request before more is written). Reply::body then stays empty.
struct FileSink {
    int fd = -1;
    std::uint64_t max_bytes = 0;
};

struct Request {
    Method method = Method::Get;
    std::string url;
    std::vector<Header> headers;
    Body body;
    // The whole exchange: connecting, sending and receiving; zero for no limit on the whole,
    // for transfers whose length depends on the line (then set `stall`).
    std::chrono::milliseconds timeout{30'000};
    // Reaching the server, TLS included; zero: only `timeout` applies.
    std::chrono::milliseconds connect_timeout{0};
    // Applies while the body goes out and while the reply comes in.
    std::optional<StallLimit> stall;
    // Ends the transfer once it has run longer than its length allows.
    std::optional<SizedLimit> sized;
    // With `stall` and a body: the time the server may take, once the body's last byte is out,
    // before its reply flows (the stall limit does not count that wait).
    std::chrono::milliseconds reply_wait{0};
    // Called on the calling thread while the transfer runs; it cannot stop it.
    std::function<void(const Progress&)> progress;
    // Certificates to trust in place of the system's store; only tests set it.
    std::filesystem::path ca_file;
    std::optional<FileSink> into;
};

struct Reply {
    long status = 0;
    std::string body;  // valid UTF-8
    std::uint64_t written = 0;  // bytes written to Request::into
    // The Content-Type header as sent, empty without one.
    std::string content_type;
    // The reply said where its body ends (a Content-Length, or chunks), so a body cut short was
    // an error; without that, a connection closed midway looks like the end.
    bool end_marked = false;
};

// Why a request has no usable reply. NoReply: nothing came back (the address could not be
// reached, the connection or TLS failed, the time ran out or the transfer stalled before an
// answer). Unreadable: an answer began but its body could not be read (too long, or the
// connection broke). Local: the body to send could not be read; `io` holds why. The text starts
// with the request's address: "{url}: {reason}". `plain` is the reason in the words of someone
// who is not a developer, without addresses, ports or the HTTP library's terms ("no connection
// could be made"); for the limits of the request itself it is the reason as `text` gives it.
struct HttpError {
    enum class Kind { NoReply, Unreadable, Local };
    Kind kind = Kind::NoReply;
    std::string text;
    std::optional<vantorell_base::IoError> io;
    std::string plain{};
};

std::expected<Reply, HttpError> send(const Request& request);

}  // namespace vantorell_online::http
