// The MP3 copy of a finished file: constant 320 kbit/s stereo through LAME. Takes are never
// written as MP3; this encodes the levelled file once it is complete.
#pragma once

#include <expected>
#include <filesystem>

#include "audio/error.h"

namespace vantorell_audio::mp3_out {

// Encodes `source` (any file the reader opens) into `destination`, creating its folders and
// truncating an existing file. Sample rates LAME takes (8000 to 48000 Hz) are kept; any other is
// converted to 48000 Hz. The first two channels become left and right; a mono source fills both.
// Source errors name the source; encoder and file errors name the destination. The copy is
// written to a temporary sibling and renamed over the destination only once complete, so a failed
// call leaves no partial file and an earlier destination untouched.
std::expected<void, AudioError> encode_mp3(const std::filesystem::path& source,
                                           const std::filesystem::path& destination);

} // namespace vantorell_audio::mp3_out
