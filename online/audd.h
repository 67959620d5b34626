// The AudD music-recognition client: one listening clip in, one named record (or none) out. The
// clip goes to a private temporary WAV file, then with the user's token as a multipart form in
// one POST to the service; the JSON answer is read strictly.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "online/error.h"

namespace vantorell_online {

// A named clip. Its texts are as the program keeps them: without control characters or marks
// that reorder text, and cut to a sane length (see wire::service_text).
struct Recognition {
    std::string artist;
    std::string title;
    std::string album;      // empty when the service gave none
    std::string song_link;  // empty when the service gave none
    std::uint32_t timecode_ms = 0;  // the clip's position inside the record; 0 when unknown
    float confidence = 0.0f;        // 0 to 1

    bool operator==(const Recognition&) const = default;
};

namespace audd {

// The service's address: $VANTORELL_AUDD_URL when set and not empty, else the public endpoint.
std::string endpoint();

// Asks the service about one clip of interleaved frames. Absent: the service answered but named
// nothing. `token` is sent as given (the caller trims it); it never shows in an error.
std::expected<std::optional<Recognition>, OnlineError> recognize_clip(std::span<const float> samples,
                                                                      std::uint32_t sample_rate,
                                                                      std::uint16_t channels,
                                                                      std::string_view token);

// The service's reply body turned into a result, as recognize_clip does once the body is read.
std::expected<std::optional<Recognition>, OnlineError> read_reply(std::string_view body);

// "[[h:]m:]s" as milliseconds: pieces that are not plain unsigned decimals are dropped; none or
// more than three numbers left give 0; saturates.
std::uint64_t timecode_ms(std::string_view text);

}  // namespace audd
}  // namespace vantorell_online
