// The Mixcloud client: turns the code that Mixcloud's authorization page shows the user into an
// access token, and uploads a mix (an MP3 with its name, description and tracklist sections) as a
// multipart form, returning the new show's address. Both calls block; callers run them on a
// thread of their own. No text this module returns holds the client secret, the code or the
// token. Service failures are OnlineError::Service sentences that name Mixcloud themselves, in
// the words of the person uploading: a refused token asks for a new connection, a server error
// names its status, a failed connection says why without the address it asked.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "online/error.h"
#include "online/http.h"

namespace vantorell_online::mixcloud {

// One tracklist entry of an upload.
struct Section {
    std::string artist;
    std::string song;
    std::uint64_t start_time = 0;  // whole seconds from the start of the mix
};

// The service's website (code exchange, authorization and show pages) and its API (uploads):
// $VANTORELL_MIXCLOUD_URL and $VANTORELL_MIXCLOUD_API_URL when set and not empty, else
// https://www.mixcloud.com and https://api.mixcloud.com; never with a trailing slash.
std::string website_url();
std::string api_url();

// The authorization page for an app: website_url() + "/oauth/authorize?client_id=" and the
// trimmed, escaped client id.
std::string authorize_url(std::string_view client_id);

// Exchanges the code for an access token (the token as sent). 30 seconds for the whole exchange.
// A token of no form a service gives (characters beyond visible ASCII and blanks, or over 2048
// of them) is refused with a sentence: it would be kept and sent with every upload.
std::expected<std::string, OnlineError> exchange_code(std::string_view client_id, std::string_view client_secret,
                                                      std::string_view code);

// How an upload is paced: it ends when it stalls, the service gets a while to answer once the
// whole body is out, and the whole upload may take half an hour plus the time its body takes at
// 32 KiB a second (256 kbit/s, the slowest upload line still sold as broadband): a 400 MB mix
// gets about four hours, a trickle that never stalls outright still ends.
struct UploadLimits {
    std::chrono::milliseconds connect{30'000};
    http::StallLimit stall{1024, std::chrono::seconds(60)};
    std::chrono::milliseconds reply_wait{std::chrono::minutes(5)};
    http::SizedLimit whole{std::chrono::minutes(30), 32 * 1024};
};

// Called on the uploading thread with the body bytes sent so far and the body's length; at most
// about once per thousandth of the body, and once when all of it is out.
using UploadProgress = std::function<void(std::uint64_t sent, std::uint64_t total)>;

// Uploads the MP3 at `mp3` with its name (cut to 100 characters), description (cut to 1000) and
// sections; returns the show page's address. The MP3 is streamed from disk, never held in memory
// nor copied. The token is sent as given.
std::expected<std::string, OnlineError> upload(std::string_view token, const std::filesystem::path& mp3,
                                               std::string_view name, std::string_view description,
                                               std::span<const Section> sections, const UploadProgress& progress = {},
                                               const UploadLimits& limits = {});

// Percent-escapes every byte of the text except ASCII letters, digits and "-._~".
std::string form_escape(std::string_view text);

// Masks the value after every "access_token=" and "client_secret=", and after "code=" that
// follows "?" or "&", with "(hidden)": a value ends at the first character that form_escape
// never writes, so what follows (the rest of the address, the reason of a failure) stays. A text
// without them comes back unchanged.
std::string hide_secret(std::string_view text);

// The text trimmed of white space, then cut to its first `limit` characters (code points).
std::string clip(std::string_view text, std::size_t limit);

// The outcome of the request to `url` as its reply, or the error the user sees: "Mixcloud could
// not be reached: {why}." (or that its answer did not come through), without the address, or the
// local file's error. Not yet masked.
std::expected<http::Reply, OnlineError> reply_of(const std::expected<http::Reply, http::HttpError>& outcome,
                                                 std::string_view url);

// The file name sent for the MP3: the path's last component when it has one that is valid UTF-8,
// else "set.mp3"; line breaks become spaces and quotes and backslashes become "_".
std::string sent_file_name(const std::filesystem::path& mp3);

}  // namespace vantorell_online::mixcloud
