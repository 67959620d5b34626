#include "online/mixcloud.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/text.h"
#include "online/wire.h"

namespace vantorell_online::mixcloud {
namespace {

using nlohmann::json;
using vantorell_base::IoError;

constexpr auto exchange_timeout = std::chrono::seconds(30);
constexpr std::size_t name_limit = 100;
constexpr std::size_t description_limit = 1000;

const char* const unreadable = "Mixcloud sent an unreadable reply.";
// A token Mixcloud refuses (expired, or the app's access withdrawn): only a new connection helps.
const char* const token_refused =
    "Mixcloud no longer accepts this connection. Press Forget Mixcloud and connect again.";

std::string address(const char* variable, const char* fallback) {
    const char* set = std::getenv(variable);
    std::string url = set != nullptr && *set != '\0' ? set : fallback;
    while (url.ends_with('/')) url.pop_back();
    return url;
}

// The values a failure text must never show: each as given, trimmed, and as it goes into an
// address. hide() masks every occurrence left after hide_secret has masked the named values, and
// makes what the service or the transport said one short line, as every shown service text is.
class Secrets {
public:
    explicit Secrets(std::initializer_list<std::string_view> values) {
        for (std::string_view v : values) {
            for (std::string form : {std::string(v), std::string(vantorell_base::trim(v)), form_escape(v)}) {
                values_.push_back(std::move(form));
            }
        }
    }

    std::string hide(std::string_view text) const { return wire::shown(hide_secret(text), values_); }

    OnlineError masked(OnlineError error) const {
        if (const auto* s = error.get<vantorell_online::OnlineError::Service>()) return OnlineError::service(hide(s->sentence));
        if (const auto* io = error.get<vantorell_base::IoError>()) {
            std::string text = hide(io->text());
            if (text != io->text()) return IoError::with_message(std::move(text));
        }
        return error;
    }

private:
    std::vector<std::string> values_;
};

// A field of a reply record: absent or null is none, text is kept, any other type makes the
// reply unreadable (false).
bool read_text(const json* value, std::optional<std::string>& out) {
    if (value == nullptr || value->is_null()) return true;
    if (!value->is_string()) return false;
    out = value->get<std::string>();
    return true;
}

// A reply record's fields, by name from an object (other keys ignored) or by position from an
// array holding exactly one element per field. None when the value is neither.
std::optional<std::vector<const json*>> record(const json& value, std::initializer_list<const char*> names) {
    std::vector<const json*> fields;
    if (value.is_object()) {
        for (const char* name : names) {
            const auto it = value.find(name);
            fields.push_back(it == value.end() ? nullptr : &*it);
        }
        return fields;
    }
    if (value.is_array() && value.size() == names.size()) {
        for (const json& element : value) fields.push_back(&element);
        return fields;
    }
    return std::nullopt;
}

// A reply's "error": a sentence, or a record {"type", "message"} as Mixcloud's API sends it.
struct Refusal {
    std::string text;
    bool record = false;         // the text is a record's message, not a sentence of its own
    bool token_refused = false;  // the record's type is "OAuthException"
    bool rate_limited = false;   // the record's type is "RateLimitException": try again later
};

// Absent or null is none; any other form makes the reply unreadable (false).
bool read_refusal(const json* value, std::optional<Refusal>& out) {
    if (value == nullptr || value->is_null()) return true;
    if (value->is_string()) {
        out = Refusal{value->get<std::string>()};
        return true;
    }
    if (!value->is_object()) return false;
    std::optional<std::string> type, message;
    const auto type_at = value->find("type");
    const auto message_at = value->find("message");
    if (!read_text(type_at == value->end() ? nullptr : &*type_at, type) ||
        !read_text(message_at == value->end() ? nullptr : &*message_at, message)) {
        return false;
    }
    out = Refusal{message.value_or(""), true, type == "OAuthException", type == "RateLimitException"};
    return true;
}

struct TokenBody {
    std::optional<std::string> access_token;
    std::optional<Refusal> error;
};

struct UploadBody {
    std::optional<std::string> key;  // the result's, when the reply holds a result
    std::optional<Refusal> error;
};

std::optional<TokenBody> read_token_body(std::string_view text) {
    const auto value = wire::parse_strict(text);
    if (!value) return std::nullopt;
    const auto fields = record(*value, {"access_token", "error"});
    TokenBody body;
    if (!fields || !read_text((*fields)[0], body.access_token) || !read_refusal((*fields)[1], body.error)) {
        return std::nullopt;
    }
    return body;
}

std::optional<UploadBody> read_upload_body(std::string_view text) {
    const auto value = wire::parse_strict(text);
    if (!value) return std::nullopt;
    const auto fields = record(*value, {"result", "error"});
    UploadBody body;
    if (!fields || !read_refusal((*fields)[1], body.error)) return std::nullopt;
    if (const json* result = (*fields)[0]; result != nullptr && !result->is_null()) {
        const auto inner = record(*result, {"key"});
        if (!inner || !read_text((*inner)[0], body.key)) return std::nullopt;
    }
    return body;
}

// The show page's address for the key an upload's reply gives. It goes on the clipboard and the
// status line, so the key must be a path on the website (a key that does not start with "/"
// would change the host: "@evil.example/", ".evil.example/"), no longer than a show's path can
// be, and is escaped where a byte would act on a terminal or reorder text.
constexpr std::size_t key_limit = 1024;
std::optional<std::string> show_page(std::string_view key) {
    if (!key.starts_with('/') || key.size() > key_limit) return std::nullopt;
    return website_url() + vantorell_base::address_escaped(key);
}

// An access token of the form OAuth gives them (visible ASCII characters and blanks), and not a
// text of kilobytes.
constexpr std::size_t token_limit = 2048;
bool usable_token(std::string_view token) {
    return !token.empty() && token.size() <= token_limit &&
           std::ranges::all_of(token, [](char c) { return c >= ' ' && c < 0x7F; });
}

// A character that form_escape passes unchanged.
bool unreserved(char ch) {
    const auto b = static_cast<unsigned char>(ch);
    return (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') || b == '-' || b == '.' ||
           b == '_' || b == '~';
}

// A value inside a part's content or header stays on its line.
std::string one_line(std::string_view text) {
    std::string out(text);
    std::ranges::replace(out, '\r', ' ');
    std::ranges::replace(out, '\n', ' ');
    return out;
}

std::string field_part(std::string_view boundary, std::string_view name, std::string_view value) {
    return fmt::format("--{}\r\nContent-Disposition: form-data; name=\"{}\"\r\n\r\n{}\r\n", boundary, name, value);
}

// Closes the MP3 on every way out.
class OpenFile {
public:
    explicit OpenFile(int fd) : fd_(fd) {}
    OpenFile(const OpenFile&) = delete;
    OpenFile& operator=(const OpenFile&) = delete;
    ~OpenFile() {
        if (fd_ >= 0) ::close(fd_);
    }
    int fd() const { return fd_; }

private:
    int fd_;
};

// A sentence ends with a full stop, whatever the text it quotes ends with.
std::string sentence(std::string text) {
    while (!text.empty() && (text.back() == ' ' || text.back() == '.')) text.pop_back();
    return text + ".";
}

// A request that got no usable reply, in the user's words: the file that could not be read, or
// Mixcloud out of reach, the short reason why and what to do. The request's address is left out
// (it says nothing to the user and holds what must stay hidden), and so are ports and the HTTP
// library's terms.
OnlineError transport_error(const http::HttpError& e, std::string_view url) {
    if (e.kind == http::HttpError::Kind::Local && e.io) return *e.io;
    std::string_view reason = e.plain;
    if (reason.empty()) {
        reason = e.text;
        if (reason.starts_with(url) && reason.substr(url.size()).starts_with(": ")) reason.remove_prefix(url.size() + 2);
    }
    if (e.kind == http::HttpError::Kind::Unreadable) {
        return OnlineError::service(sentence(fmt::format("Mixcloud's answer did not come through: {}", hide_secret(reason))));
    }
    return OnlineError::service(fmt::format("{} Check the internet connection and try again.",
                                            sentence(fmt::format("Mixcloud could not be reached: {}", hide_secret(reason)))));
}

// Mixcloud's word that it takes no more requests for now: a refusal of type RateLimitException,
// or the status 429.
constexpr const char* try_later = " Try again in a few minutes.";

// "{what}: {why}." or, when the service gave no reason, "{what}."
std::string refused_because(std::string_view what, std::string_view why) {
    return why.empty() ? fmt::format("{}.", what) : sentence(fmt::format("{}: {}", what, why));
}

// The service's own sentence, followed by `later` when that is said too.
std::string sentence_of(const std::string& text, const std::string& later) {
    return later.empty() || text.empty() ? text : sentence(text) + later;
}

// A reply of an error status that says nothing readable of its own.
std::string status_sentence(long status, std::string_view refused) {
    if (status >= 500) return fmt::format("Mixcloud had a problem on its side (HTTP {}). Try again later.", status);
    return fmt::format("{} (HTTP {}).", refused, status);
}

IoError file_error(const std::filesystem::path& path, std::string_view what, std::string_view why) {
    return IoError::with_message(fmt::format("could not {} {}: {}", what, vantorell_base::path_text(path), why));
}

}  // namespace

std::string website_url() { return address("VANTORELL_MIXCLOUD_URL", "https://www.mixcloud.com"); }
std::string api_url() { return address("VANTORELL_MIXCLOUD_API_URL", "https://api.mixcloud.com"); }

std::string authorize_url(std::string_view client_id) {
    return fmt::format("{}/oauth/authorize?client_id={}", website_url(), form_escape(vantorell_base::trim(client_id)));
}

std::string form_escape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char ch : text) {
        if (unreserved(ch)) {
            out += ch;
        } else {
            out += fmt::format("%{:02X}", static_cast<unsigned char>(ch));
        }
    }
    return out;
}

std::string hide_secret(std::string_view text) {
    // A value as form_escape writes it; the first other character ends it.
    const auto in_value = [](char ch) { return unreserved(ch) || ch == '%'; };
    // The token and the secret wherever they are named; the code only as a parameter of an address.
    const auto value_at = [&](std::size_t at) {
        for (std::string_view marker : {"access_token=", "client_secret="}) {
            if (text.substr(at).starts_with(marker)) return at + marker.size();
        }
        if (at > 0 && (text[at - 1] == '?' || text[at - 1] == '&') && text.substr(at).starts_with("code=")) return at + 5;
        return std::string_view::npos;
    };
    constexpr std::string_view mask = "(hidden)";
    std::string out;
    out.reserve(text.size());
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t value = value_at(at);
        if (value == std::string_view::npos) {
            out += text[at++];
            continue;
        }
        out.append(text.substr(at, value - at));
        out += mask;
        at = value;
        if (text.substr(at).starts_with(mask)) {
            at += mask.size();  // masked already
        } else {
            while (at < text.size() && in_value(text[at])) ++at;
        }
    }
    return out;
}

std::string clip(std::string_view text, std::size_t limit) {
    return std::string(vantorell_base::take_chars(vantorell_base::trim(text), limit));
}

std::expected<http::Reply, OnlineError> reply_of(const std::expected<http::Reply, http::HttpError>& outcome,
                                                 std::string_view url) {
    if (outcome) return *outcome;
    return std::unexpected(transport_error(outcome.error(), url));
}

std::string sent_file_name(const std::filesystem::path& mp3) {
    const std::string name = mp3.filename().string();
    if (name.empty() || name == "." || name == ".." || !vantorell_base::is_utf8(name)) return "set.mp3";
    std::string out = one_line(name);
    std::ranges::replace(out, '"', '_');
    std::ranges::replace(out, '\\', '_');
    return out;
}

std::expected<std::string, OnlineError> exchange_code(std::string_view client_id, std::string_view client_secret,
                                                      std::string_view code) {
    const Secrets secrets{client_secret, code};
    http::Request request;
    request.url = fmt::format("{}/oauth/access_token?client_id={}&client_secret={}&code={}", website_url(),
                              form_escape(vantorell_base::trim(client_id)),
                              form_escape(vantorell_base::trim(client_secret)), form_escape(vantorell_base::trim(code)));
    request.timeout = exchange_timeout;

    auto reply = reply_of(http::send(request), request.url);
    if (!reply) return std::unexpected(secrets.masked(std::move(reply.error())));
    const auto refuse = [&](std::string text) { return std::unexpected(OnlineError::service(secrets.hide(text))); };
    // A server in trouble says nothing about the code: the exchange can be tried again later.
    if (reply->status >= 500) return refuse(status_sentence(reply->status, ""));
    const auto body = read_token_body(reply->body);
    const std::string later = reply->status == 429 || (body && body->error && body->error->rate_limited) ? try_later : "";
    if (!body) {
        return refuse(reply->status >= 400 ? status_sentence(reply->status, "Mixcloud refused the code") + later : unreadable);
    }
    if (body->access_token && !body->access_token->empty()) {
        // The token is kept in the keyring and sent in every upload's address: one that no
        // service would issue (control characters, other scripts, a text of kilobytes) is not kept.
        if (!usable_token(*body->access_token)) {
            return refuse("Mixcloud sent a code to keep that is not a usable token, so it was not kept.");
        }
        return *body->access_token;
    }
    if (body->error && body->error->record) return refuse(refused_because("Mixcloud refused the code", body->error->text) + later);
    if (body->error) return refuse(sentence_of(body->error->text, later));
    return refuse("Mixcloud did not return a code to keep.");
}

std::expected<std::string, OnlineError> upload(std::string_view token, const std::filesystem::path& mp3,
                                               std::string_view name, std::string_view description,
                                               std::span<const Section> sections, const UploadProgress& progress,
                                               const UploadLimits& limits) {
    const Secrets secrets{token};
    const auto fail = [&](IoError e) { return std::unexpected(secrets.masked(OnlineError(std::move(e)))); };

    // O_NONBLOCK: opening a FIFO must not wait for a writer; a regular file ignores the flag.
    OpenFile file(::open(mp3.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (file.fd() < 0) return fail(file_error(mp3, "open", IoError::last().text()));
    struct stat st{};
    if (::fstat(file.fd(), &st) != 0) return fail(file_error(mp3, "read", IoError::last().text()));
    if (!S_ISREG(st.st_mode)) return fail(file_error(mp3, "read", "it is not a regular file"));

    // Every value stays inside its part: no line breaks where a line cannot hold them, and a
    // boundary that no value contains.
    struct Field {
        std::string name;
        std::string value;
    };
    std::vector<Field> fields;
    fields.reserve(sections.size() * 3 + 2);
    for (std::size_t i = 0; i < sections.size(); ++i) {
        fields.push_back({fmt::format("sections-{}-artist", i), one_line(sections[i].artist)});
        fields.push_back({fmt::format("sections-{}-song", i), one_line(sections[i].song)});
        fields.push_back({fmt::format("sections-{}-start_time", i), std::to_string(sections[i].start_time)});
    }
    fields.push_back({"name", one_line(clip(name, name_limit))});
    fields.push_back({"description", clip(description, description_limit)});
    const std::string file_name = sent_file_name(mp3);

    std::string boundary;
    do {
        boundary = wire::random_boundary();
    } while (wire::breaks_out(file_name, boundary) ||
             std::ranges::any_of(fields, [&](const Field& f) { return wire::breaks_out(f.value, boundary); }));

    http::Streamed body;
    for (const Field& f : fields) body.head += field_part(boundary, f.name, f.value);
    body.head += fmt::format(
        "--{}\r\nContent-Disposition: form-data; name=\"mp3\"; filename=\"{}\"\r\nContent-Type: audio/mpeg\r\n\r\n",
        boundary, file_name);
    body.fd = file.fd();
    body.size = static_cast<std::uint64_t>(st.st_size);
    body.tail = fmt::format("\r\n--{}--\r\n", boundary);
    body.path = mp3;

    http::Request request;
    request.method = http::Method::Post;
    request.url = fmt::format("{}/upload/?access_token={}", api_url(), form_escape(token));
    request.headers.push_back({"Content-Type", fmt::format("multipart/form-data; boundary={}", boundary)});
    request.body = std::move(body);
    request.timeout = std::chrono::milliseconds(0);
    request.connect_timeout = limits.connect;
    request.stall = limits.stall;
    request.reply_wait = limits.reply_wait;
    request.sized = limits.whole;
    std::uint64_t reported = 0;
    bool any = false;
    if (progress) {
        request.progress = [&](const http::Progress& p) {
            if (p.to_send == 0) return;
            const std::uint64_t sent = std::min(p.sent, p.to_send);
            const std::uint64_t step = std::max<std::uint64_t>(p.to_send / 1000, 1);
            if (any && sent == reported) return;
            if (any && sent != p.to_send && sent / step == reported / step) return;
            any = true;
            reported = sent;
            progress(sent, p.to_send);
        };
    }

    auto answer = reply_of(http::send(request), request.url);
    if (!answer) return std::unexpected(secrets.masked(std::move(answer.error())));
    const auto refuse = [&](std::string text) { return std::unexpected(OnlineError::service(secrets.hide(text))); };
    if (answer->status >= 500) return refuse(status_sentence(answer->status, ""));
    const auto reply = read_upload_body(answer->body);
    // 401 is the answer to a token that no longer holds, whatever the body says about it.
    if (answer->status == 401 || (reply && reply->error && reply->error->token_refused)) return refuse(token_refused);
    // Refused for asking too often: said with when to ask again.
    const std::string later = answer->status == 429 || (reply && reply->error && reply->error->rate_limited) ? try_later : "";
    if (!reply) {
        return refuse(answer->status >= 400 ? status_sentence(answer->status, "Mixcloud refused the upload") + later : unreadable);
    }
    if (reply->error && reply->error->record) {
        return refuse(refused_because("Mixcloud refused the upload", reply->error->text) + later);
    }
    if (reply->error && !reply->error->text.empty()) return refuse(sentence_of(reply->error->text, later));
    if (reply->key && !reply->key->empty()) {
        auto page = show_page(*reply->key);
        if (!page) return refuse("Mixcloud sent a page address that is not one of its own, so it was not kept.");
        return std::move(*page);
    }
    return refuse("Mixcloud accepted the request but did not return a page.");
}

}  // namespace vantorell_online::mixcloud
