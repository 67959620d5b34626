// A small blocking HTTP client over libcurl, shared by the recognition client, the Mixcloud client
// and the release check. One call makes one request on a fresh handle: no cookies, no redirects,
// only http and https, TLS peers always verified against the system's trust store. A reply of any status, error statuses included, is a reply; its body is
// read as text of at most max_body_bytes, with ill-formed UTF-8 replaced.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <variant>
#include <vector>

namespace vantorell_online::http {

inline constexpr std::size_t max_body_bytes = 10'485'760;

enum class Method { Get, Post };

struct Header {
    std::string name;
    std::string value;
};

// What a request sends: nothing, bytes held in memory, or a file streamed from disk.
using Body = std::variant<std::monostate, std::string, std::filesystem::path>;

struct Request {
    Method method = Method::Get;
    std::string url;
    std::vector<Header> headers;
    Body body;
    // The whole exchange: connecting, sending and receiving.
    std::chrono::milliseconds timeout{30'000};
};

struct Reply {
    long status = 0;
    std::string body;  // valid UTF-8
};

// Why a request has no usable reply. NoReply: nothing came back (the address could not be
// reached, the connection or TLS failed, the time ran out before an answer). Unreadable: an
// answer began but its body could not be read (too long, or the connection broke). The text
// starts with the request's address: "{url}: {reason}".
struct HttpError {
    enum class Kind { NoReply, Unreadable };
    Kind kind = Kind::NoReply;
    std::string text;
};

std::expected<Reply, HttpError> send(const Request& request);

}  // namespace vantorell_online::http
