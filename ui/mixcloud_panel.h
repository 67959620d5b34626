// The Mixcloud panel of the Tracks tab: connecting the user's own Mixcloud app (the authorization
// page in the browser, then the code it shows exchanged for an access token on a thread of its
// own), uploading the open take with its tracklist, and forgetting the token. The token and the
// secret live in the keychain through the preferences; the panel never draws the token and shows
// the secret masked. The member functions are in mixcloud_panel.cpp.
#pragma once

#include <expected>
#include <string>
#include <vector>

#include "fingerprint/tracklist.h"
#include "online/error.h"
#include "online/mixcloud.h"

namespace vantorell_ui {

// The code exchange's one answer: the access token, or the sentence for the status line.
using MixcloudAnswer = std::expected<std::string, std::string>;

namespace mixcloud_panel {

// The most sections an upload carries; later segments are in the description only.
inline constexpr std::size_t MAX_SECTIONS = 200;

// "Create an app at {developer host}/developers. The id and secret stay on this computer."
std::string developer_line();

// The sections of the first 200 segments: artist, title and the start in whole seconds (rounded
// down).
std::vector<vantorell_online::mixcloud::Section> upload_sections(const vantorell_fingerprint::Tracklist& tracklist);

// The exchange's outcome as its answer: a failure becomes the audio or I/O error's text, or the
// service's own sentence.
MixcloudAnswer exchange_answer(std::expected<std::string, vantorell_online::OnlineError> outcome);

}  // namespace mixcloud_panel

}  // namespace vantorell_ui
