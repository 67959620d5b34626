/*
 * Sends one audio clip to the AudD service and turns the JSON answer into a Recognition, an empty
 * result or an OnlineError. recognize_clip reads the address once and hands the work to ask, which
 * writes the clip as WAV into a TempFile, reads it back, wraps it with the token in a multipart
 * form and posts it. The reply body goes through read_reply, where shape is checked before
 * meaning, and ask then weighs the HTTP status. Failure texts reach recognize_clip still raw, and
 * it hides the token and the address's credentials before handing them on.
 */
#include "online/audd.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>
#include <array>
#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "audio/pcm24.h"
#include "audio/wav.h"
#include "audio/write.h"
#include "base/error.h"
#include "base/numeric.h"
#include "base/text.h"
#include "online/http.h"
#include "online/wire.h"

namespace vantorell_online::audd {
namespace {

using vantorell_audio::AudioError;
using vantorell_base::IoError;
using nlohmann::json;

constexpr auto request_timeout = std::chrono::seconds(45);
// The longest song link kept, in characters.
constexpr std::size_t link_limit = 2048;
constexpr const char* public_endpoint = "https://api.audd.io/";

// A private temporary file: created exclusively, readable by its owner only, under a name that
// cannot be guessed; removed (ignoring failures) and closed when dropped.
class TempFile {
public:
    // The X's are a template that create() has filled in. When no file could be created, ask names
    // this unfilled pattern in the error, as there is no real path to show.
    static std::filesystem::path pattern() {
        std::error_code ec;
        std::filesystem::path folder = std::filesystem::temp_directory_path(ec);
        if (ec) folder = "/tmp";
        return folder / "vantorell-audd-XXXXXX.wav";
    }

    static std::expected<TempFile, IoError> create() {
        // mkostemps overwrites the X's in place, so the name must be a mutable string. The 4
        // passed to it is the length of ".wav" and has to change with the suffix, or the call
        // fails.
        std::string name = pattern().string();
        const int fd = ::mkostemps(name.data(), 4, O_CLOEXEC);  // O_EXCL, mode 0600
        if (fd < 0) return std::unexpected(IoError::last());
        return TempFile(fd, std::move(name));
    }

    // The source is left with descriptor -1, which its destructor takes as owning nothing. Without
    // that, returning a TempFile through std::expected would unlink the file its new owner still
    // uses.
    TempFile(TempFile&& other) noexcept
        : fd_(std::exchange(other.fd_, -1)), path_(std::exchange(other.path_, {})) {}
    TempFile& operator=(TempFile&&) = delete;
    ~TempFile() {
        if (fd_ < 0) return;
        ::unlink(path_.c_str());
        ::close(fd_);
    }

    int fd() const { return fd_; }
    const std::filesystem::path& path() const { return path_; }

private:
    TempFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
    int fd_ = -1;
    std::filesystem::path path_;
};

// Writes the clip as a 24-bit WAV file through the file's own descriptor.
std::expected<void, AudioError> write_clip(const TempFile& file, std::span<const float> samples,
                                           std::uint32_t sample_rate, std::uint16_t channels) {
    // Must come before the division by the channel count below. The temporary file already exists
    // at this point; its owner removes it when ask returns the error.
    if (sample_rate == 0 || channels == 0) {
        return std::unexpected(AudioError::write(file.path(), "sample rate and channel count must be non-zero"));
    }
    // A trailing partial frame is dropped: 7 samples in 2 channels give 7 / 2 * 2 = 6. Each sample
    // kept takes three bytes, counted in 64 bits so that the limit is tested before the size is
    // narrowed for the header.
    const std::size_t whole = samples.size() / channels * channels;
    const std::uint64_t data_bytes = std::uint64_t{whole} * 3;
    if (data_bytes > vantorell_audio::wav::largest_data_bytes(channels)) {
        return std::unexpected(AudioError::write(file.path(), "the clip is too long for a WAV file"));
    }
    // The writer gets a duplicate, so closing it leaves the TempFile's own descriptor open for
    // read_back. Both share one file offset, which stands at the end of the data after writing.
    const int fd = ::dup(file.fd());
    if (fd < 0) return std::unexpected(AudioError::write(file.path(), IoError::last().text()));
    vantorell_audio::write::BufferedFile out(fd);
    const auto fail = [&](const IoError& e) { return std::unexpected(AudioError::write(file.path(), e.text())); };

    const auto header =
        vantorell_audio::wav::header_bytes(sample_rate, channels, static_cast<std::uint32_t>(data_bytes));
    if (auto ok = out.write(header); !ok) return fail(ok.error());
    std::vector<std::uint8_t> block;
    constexpr std::size_t block_samples = 16384;
    // Converts in blocks of at most 16384 samples, or 49152 bytes, so that a long clip is not held
    // a second time as PCM. An empty clip skips the loop and leaves a file with a header alone.
    for (std::size_t at = 0; at < whole; at += block_samples) {
        const std::size_t n = std::min(block_samples, whole - at);
        block.resize(n * 3);
        for (std::size_t i = 0; i < n; ++i) {
            // The low three bytes go out least significant first, as WAV wants. Going through an
            // unsigned type keeps the two's complement bits: a value of -2 becomes FE FF FF.
            const auto v = static_cast<std::uint32_t>(vantorell_audio::to_pcm24(samples[at + i]));
            block[3 * i] = static_cast<std::uint8_t>(v);
            block[3 * i + 1] = static_cast<std::uint8_t>(v >> 8);
            block[3 * i + 2] = static_cast<std::uint8_t>(v >> 16);
        }
        if (auto ok = out.write(block); !ok) return fail(ok.error());
    }
    // Closed by hand rather than left to the destructor, so that a failure while finishing the
    // file is reported before anything reads it back.
    if (auto ok = out.close(); !ok) return fail(ok.error());
    return {};
}

// Reads by explicit offset with pread, because the offset shared with the writer's duplicate is
// already at the end and a plain read would return nothing. An interrupted call is repeated at the
// same offset; a read of zero bytes means the end.
std::expected<std::string, IoError> read_back(const TempFile& file) {
    std::string bytes;
    std::array<char, 65536> buffer;
    for (off_t offset = 0;;) {
        const ssize_t n = ::pread(file.fd(), buffer.data(), buffer.size(), offset);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(IoError::last());
        }
        if (n == 0) return bytes;
        bytes.append(buffer.data(), static_cast<std::size_t>(n));
        offset += n;
    }
}

// Token and WAV bytes go in raw, with no escaping, so the boundary must not occur in either of
// them. The blank line after each part's headers and the line break before each delimiter belong
// to the framing, not to the values. The 256 only sizes the reservation for that framing.
std::string form_body(std::string_view boundary, std::string_view token, std::string_view wav) {
    std::string body;
    body.reserve(wav.size() + token.size() + 256);
    body += fmt::format("--{}\r\n", boundary);
    body += "Content-Disposition: form-data; name=\"api_token\"\r\n\r\n";
    body += token;
    body += fmt::format("\r\n--{}\r\n", boundary);
    body += "Content-Disposition: form-data; name=\"file\"; filename=\"clip.wav\"\r\n";
    body += "Content-Type: audio/wav\r\n\r\n";
    body += wav;
    body += fmt::format("\r\n--{}--\r\n", boundary);
    return body;
}

OnlineError not_a_result() {
    return OnlineError::service("AudD replied with something that was not a recognition result");
}

// An optional text member: absent or null is none; anything but a string breaks the shape.
bool optional_text(const json& object, const char* key, std::optional<std::string>& out) {
    const auto it = object.find(key);
    if (it == object.end() || it->is_null()) return true;
    if (!it->is_string()) return false;
    out = it->get<std::string>();
    return true;
}

}  // namespace

std::string endpoint() {
    const char* set = std::getenv("VANTORELL_AUDD_URL");
    return set != nullptr && *set != '\0' ? std::string(set) : std::string(public_endpoint);
}

std::uint64_t timecode_ms(std::string_view text) {
    std::vector<std::uint64_t> numbers;
    std::size_t from = 0;
    for (;;) {
        // A text ending in a colon sets from to its length, where substr still yields an empty
        // piece. So "1:" gives the pieces "1" and "", the second is dropped, and the result is
        // 1000.
        const std::size_t colon = text.find(':', from);
        std::string_view piece = text.substr(from, colon == std::string_view::npos ? std::string_view::npos : colon - from);
        // Just one plus sign is taken off: "+7" counts as 7, while "++5" leaves "+5", which fails
        // the digit test.
        if (piece.starts_with('+')) piece.remove_prefix(1);
        const bool digits = !piece.empty() && std::ranges::all_of(piece, [](char c) { return c >= '0' && c <= '9'; });
        std::uint64_t value = 0;
        if (digits) {
            // With digits alone left, what can still fail is a number beyond 64 bits, and such a
            // piece is dropped like any other unusable one.
            const auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
            if (ec == std::errc() && end == piece.data() + piece.size()) numbers.push_back(value);
        }
        if (colon == std::string_view::npos) break;
        from = colon + 1;
    }
    using vantorell_base::saturating_add;
    using vantorell_base::saturating_mul;
    std::uint64_t seconds = 0;
    // The units follow from how many numbers survived, not from where they stood. "1:02:03" is
    // 3600 + 120 + 3 = 3723 seconds, but "1:xx:30" keeps 1 and 30 and reads as 90 seconds.
    switch (numbers.size()) {
        case 1: seconds = numbers[0]; break;
        case 2: seconds = saturating_add(saturating_mul(numbers[0], std::uint64_t{60}), numbers[1]); break;
        case 3:
            seconds = saturating_add(saturating_add(saturating_mul(numbers[0], std::uint64_t{3600}),
                                                    saturating_mul(numbers[1], std::uint64_t{60})),
                                     numbers[2]);
            break;
        default: return 0;
    }
    return saturating_mul(seconds, std::uint64_t{1000});
}

// Checks the type of each member it uses before looking at what the status says, so a malformed
// reply is reported as such even when it also claims an error. Success without a usable name is an
// empty result, not a failure.
std::expected<std::optional<Recognition>, OnlineError> read_reply(std::string_view body) {
    const auto parsed = wire::parse_strict(body);
    if (!parsed || !parsed->is_object()) return std::unexpected(not_a_result());
    const json& reply = *parsed;

    const auto status = reply.find("status");
    if (status == reply.end() || !status->is_string()) return std::unexpected(not_a_result());

    // Points into parsed, so it is valid only while that value lives. Null stands for both a
    // missing and a null "result".
    const json* hit = nullptr;
    if (const auto it = reply.find("result"); it != reply.end() && !it->is_null()) {
        if (!it->is_object()) return std::unexpected(not_a_result());
        hit = &*it;
    }
    std::optional<std::string> artist, title, album, song_link, timecode, error_message;
    std::optional<double> score;
    if (hit != nullptr) {
        if (!optional_text(*hit, "artist", artist) || !optional_text(*hit, "title", title) ||
            !optional_text(*hit, "album", album) || !optional_text(*hit, "song_link", song_link) ||
            !optional_text(*hit, "timecode", timecode)) {
            return std::unexpected(not_a_result());
        }
        if (const auto it = hit->find("score"); it != hit->end() && !it->is_null()) {
            if (!it->is_number()) return std::unexpected(not_a_result());
            score = it->get<double>();
        }
    }
    // Looked at under a "success" status too: an "error" member of the wrong type spoils the reply
    // either way.
    if (const auto it = reply.find("error"); it != reply.end() && !it->is_null()) {
        if (!it->is_object() || !optional_text(*it, "error_message", error_message)) {
            return std::unexpected(not_a_result());
        }
    }

    // The comparison is exact, so "Success" counts as a refusal. The service's own message is used
    // when it gave one.
    if (status->get_ref<const std::string&>() != "success") {
        return std::unexpected(OnlineError::service(error_message.value_or("the recognition was refused")));
    }
    if (hit == nullptr) return std::nullopt;

    // The names go into every row the hit fills and into the files beside the take: taken in
    // clean and short, whatever the service sent.
    Recognition r;
    r.artist = wire::service_text(artist.value_or(""));
    r.title = wire::service_text(title.value_or(""));
    // Tested after cleaning, so that names made of nothing but control characters and marks count
    // as no names. One of the two is enough for a hit.
    if (r.artist.empty() && r.title.empty()) return std::nullopt;
    r.album = wire::service_text(album.value_or(""));
    // A link cut short leads nowhere: one too long is left out.
    if (song_link && vantorell_base::char_count(*song_link) <= link_limit) r.song_link = wire::service_text(*song_link, link_limit);
    if (timecode) {
        // Held at the 32-bit maximum before the cast, which would otherwise wrap: "9999999" is
        // 9999999000 ms and becomes 4294967295.
        r.timecode_ms = static_cast<std::uint32_t>(
            std::min<std::uint64_t>(timecode_ms(*timecode), std::numeric_limits<std::uint32_t>::max()));
    }
    // Scores are read as percentages: 87.5 gives 0.875, 250 is held at 1 and -3 at 0. A hit
    // without a score counts as full confidence.
    r.confidence = score ? std::clamp(static_cast<float>(*score) / 100.0f, 0.0f, 1.0f) : 1.0f;
    return r;
}

namespace {

// What a failure text must never show: the token, and the user information written into the
// service's address (whole, and its password alone).
std::vector<std::string> secrets(std::string_view token, std::string_view url) {
    std::vector<std::string> out{std::string(token)};
    if (const std::size_t mark = url.find("://"); mark != std::string_view::npos) {
        const std::string_view rest = url.substr(mark + 3);
        // Ends the authority at the first slash, question mark or hash, so that an "@" later in
        // the address is not taken for user information. Within it the last "@" separates, as a
        // password may hold one itself: "user:pw@host" yields "user:pw" and "pw".
        const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
        if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
            const std::string_view userinfo = authority.substr(0, at);
            out.emplace_back(userinfo);
            if (const std::size_t colon = userinfo.find(':'); colon != std::string_view::npos) {
                out.emplace_back(userinfo.substr(colon + 1));
            }
        }
    }
    return out;
}

// Carries out one request from clip to result. Its error texts may still hold the token or
// credentials, so they are to go through recognize_clip. The temporary file stays until this
// function returns, also on the early failures.
std::expected<std::optional<Recognition>, OnlineError> ask(std::span<const float> samples, std::uint32_t sample_rate,
                                                           std::uint16_t channels, std::string_view token,
                                                           const std::string& url) {
    auto file = TempFile::create();
    if (!file) {
        return std::unexpected(AudioError::write(TempFile::pattern(), file.error().text()));
    }
    if (auto written = write_clip(*file, samples, sample_rate, channels); !written) {
        return std::unexpected(written.error());
    }
    auto wav = read_back(*file);
    if (!wav) return std::unexpected(wav.error());

    // Chosen with both values at hand, since form_body relies on neither containing it.
    const std::string boundary = wire::boundary_for({token, *wav});

    http::Request request;
    request.method = http::Method::Post;
    request.url = url;
    request.headers.push_back({"Content-Type", fmt::format("multipart/form-data; boundary={}", boundary)});
    request.body = form_body(boundary, token, *wav);
    request.timeout = request_timeout;
    // The body has its own copy by now, so the clip's bytes are let go before the wait for the
    // network.
    wav->clear();
    wav->shrink_to_fit();

    auto reply = http::send(request);
    if (!reply) {
        const std::string_view form = reply.error().kind == http::HttpError::Kind::NoReply
                                          ? "could not reach AudD ({})"
                                          : "AudD sent an unreadable reply ({})";
        return std::unexpected(OnlineError::service(fmt::format(fmt::runtime(form), reply.error().text)));
    }
    auto read = read_reply(reply->body);
    // An error status is never a naming, whatever its body says; a refusal it explains is kept.
    if (read && reply->status >= 400) {
        return std::unexpected(OnlineError::service(fmt::format("AudD answered with an error (HTTP {})", reply->status)));
    }
    return read;
}

}  // namespace

std::expected<std::optional<Recognition>, OnlineError> recognize_clip(std::span<const float> samples,
                                                                      std::uint32_t sample_rate,
                                                                      std::uint16_t channels,
                                                                      std::string_view token) {
    // Read once, so that the address used for the request is the same one whose credentials are
    // hidden afterwards.
    const std::string url = endpoint();
    auto answer = ask(samples, sample_rate, channels, token, url);
    if (answer) return answer;
    // Texts from the service and the transport can echo what was sent: cut them, and hide the
    // token and any credentials in the address.
    const OnlineError& e = answer.error();
    if (const auto* s = e.get<OnlineError::Service>()) {
        return std::unexpected(OnlineError::service(wire::shown(s->sentence, secrets(token, url))));
    }
    if (const auto* io = e.get<IoError>()) {
        std::string text = wire::shown(io->text(), secrets(token, url));
        // Rebuilt only when hiding changed the text; otherwise the original error is passed on as
        // it is. Audio errors are not rewritten here.
        if (text != io->text()) return std::unexpected(IoError::with_message(std::move(text)));
    }
    return answer;
}

}  // namespace vantorell_online::audd
