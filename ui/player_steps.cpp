// The frame loop's player steps and the heard file.
#include "ui/app.h"

#include <system_error>

#include "audio/format.h"

namespace vantorell_ui {

namespace fs = std::filesystem;
using vantorell_audio::AudioFormat;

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
    const auto heard = heard_path();
    if (heard && (!loaded || *loaded != *heard)) {
        player->send({play::Command::Load{*heard}});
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
        for (AudioFormat format : {first, AudioFormat{AudioFormat::Wav}, AudioFormat{AudioFormat::Aiff},
                                   AudioFormat{AudioFormat::Flac}, AudioFormat{AudioFormat::Mp3}}) {
            fs::path candidate = AudioFormat::leveled_sibling(*take, format);
            if (is_file(candidate)) return candidate;
        }
    }
    if (is_file(*take)) return take;
    return std::nullopt;
}

} // namespace vantorell_ui
