// The frame loop's player steps and the heard file.
#include "ui/app.h"

#include <algorithm>
#include <iterator>
#include <system_error>

#include "audio/format.h"

namespace vantorell_ui {

namespace fs = std::filesystem;
using vantorell_audio::AudioFormat;

namespace {

constexpr AudioFormat LEVELED_FORMATS[] = {AudioFormat::Wav, AudioFormat::Aiff, AudioFormat::Flac, AudioFormat::Mp3};

// Whether `file` is the take itself or one of its levelled copies.
bool version_of(const fs::path& file, const fs::path& take) {
    if (file == take) return true;
    return std::any_of(std::begin(LEVELED_FORMATS), std::end(LEVELED_FORMATS),
                       [&](AudioFormat f) { return AudioFormat::leveled_sibling(take, f) == file; });
}

} // namespace

void VantorellApp::player_commands() {
    if (!player) return;
    // A take and playback never run together.
    if (live && player->shared->playing.load(std::memory_order_relaxed)) player->send({play::Command::Play{false}});
    bool changed = false;
    for (std::size_t i = 0; i < tone.size(); ++i) {
        if (!(tone[i] == sent_tone[i])) changed = true;  // a value that is not a number always differs
    }
    if (changed) {
        sent_tone = tone;
        player->send({play::Command::Tone{tone[0], tone[1], tone[2]}});
    }
}

void VantorellApp::tracks_player_step() {
    if (!player) return;
    if (auto text = player->errors->try_recv()) status = std::move(*text);
    // The running take is not heard until it is stopped; nothing of another take is read meanwhile.
    if (shows_running_take()) return;
    const auto heard = heard_path();
    if (heard && (!loaded || *loaded != *heard)) {
        // Raw and levelled are one mix: the switch keeps the time being heard.
        const bool same_mix = loaded && take && version_of(*loaded, *take);
        const std::uint64_t at = same_mix ? player->shared->position_ms.load(std::memory_order_relaxed) : 0;
        player->send({play::Command::Load{*heard, at}});
        wave.reset();
        wave_scan = play::scan(*heard);  // a scan still running for the previous file stops
        loaded = heard;
    }
    // The waveform's one answer; a wave of a file whose length is not known yet gives it.
    if (heard && wave_scan) {
        if (auto answer = wave_scan->try_recv()) {
            wave_scan.reset();
            if (*answer) {
                wave = std::move(**answer);
                if (take_length_ms == 0) take_length_ms = wave->duration_ms;
            } else {
                status = std::move(answer->error());
            }
        }
    }
}

std::optional<fs::path> VantorellApp::heard_path() const {
    if (!take) return std::nullopt;
    const auto is_file = [](const fs::path& path) {
        std::error_code error;
        return fs::is_regular_file(path, error);
    };
    if (hear_leveled) {
        const AudioFormat first = AudioFormat::parse(prefs.leveled_format).value_or(AudioFormat::Wav);
        if (fs::path candidate = AudioFormat::leveled_sibling(*take, first); is_file(candidate)) return candidate;
        for (AudioFormat format : LEVELED_FORMATS) {
            fs::path candidate = AudioFormat::leveled_sibling(*take, format);
            if (is_file(candidate)) return candidate;
        }
    }
    if (is_file(*take)) return take;
    return std::nullopt;
}

} // namespace vantorell_ui
