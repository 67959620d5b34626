// The rules behind the Record tab's input controls, as plain functions tested without a window:
// which input hears the room, the rates and stereo pairs a device offers, the note under the rate
// row, the "Save to" text after a format change; and the format menu. Defined with the tab itself
// (record_tab.cpp), whose card is VantorellApp::record_section.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "audio/format.h"
#include "capture/input.h"

namespace vantorell_ui {

// Why the cue is refused for a microphone-like input.
inline constexpr const char* MICROPHONE_CUE_REFUSAL =
    "That input is a microphone. Cue would play the room back out of the speakers, so YouTube comes back as an "
    "echo. Choose the mixer and listen on headphones.";

// Whether a device's name says it is a microphone: "microphone" or "mic input", ASCII case
// ignored. (Only the name: no further probing of the audio server.)
bool hears_the_room(std::string_view name);

// 44100, 48000, 88200 and 96000 where the device's range holds them; else max(maximum rate, 1).
std::vector<std::uint32_t> rate_choices(const vantorell_capture::DeviceInfo& device);

// The stereo pairs a device offers: max(channels, 2) / 2.
std::uint16_t pairs_of(const vantorell_capture::DeviceInfo& device);

// "3–4" for pair 2 of a device with more than two channels, else "Input".
std::string pair_label(const vantorell_capture::DeviceInfo& device, std::uint16_t pair);

// The sky note under the rate row: the stereo or the several-inputs text, with the Xone sentence.
std::string input_hint(const vantorell_capture::DeviceInfo& device);

// The "Save to" text once the raw format changed: the trimmed text with the new format's
// extension (MP3, or a name that does not parse, gives "wav").
std::string with_raw_extension(std::string_view save_to, std::string_view raw_format);

// A format menu over `name` (one of `choices`' names) drawn as a combo box `id`; a name that is
// none of them becomes the first choice. True when the name changed.
bool format_combo(const char* id, std::string& name, const std::vector<vantorell_audio::AudioFormat>& choices);

} // namespace vantorell_ui
