// The MP3 copy of a finished file: constant 320 kbit/s stereo through LAME. Takes are never
// written as MP3; this encodes the levelled file once it is complete.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>

#include "audio/error.h"

namespace vantorell_audio::mp3_out {

// Encodes `source` (any file the reader opens) into `destination`, creating its folders and
// truncating an existing file. Sample rates LAME takes (8000 to 48000 Hz) are kept; any other is
// converted to 48000 Hz. The first two channels become left and right; a mono source fills both.
// Source errors name the source; encoder and file errors name the destination. The copy is
// written to a temporary sibling and renamed over the destination only once complete, so a failed
// call leaves no partial file and an earlier destination untouched.
// `progress`, when given, is called on the calling thread with the fraction of the source read:
// 0 first, before anything is opened, then rising at most once per thousandth, and 1 once the
// copy is complete; a source whose header does not state its length reports 0 until then.
using Progress = std::function<void(float fraction)>;
std::expected<void, AudioError> encode_mp3(const std::filesystem::path& source,
                                           const std::filesystem::path& destination, const Progress& progress = {});

} // namespace vantorell_audio::mp3_out
