// The Record tab's card body: input, pair, rate, "Save to" and formats, then the controls, the
// clock, the meters and the last take's summary. Device names and paths are outside text: they are
// drawn with TextUnformatted and never become a widget's label or ID.
#include "ui/input_choices.h"

#include <algorithm>
#include <cfloat>
#include <cmath>

#include <fmt/format.h>
#include <imgui.h>
#include <imgui_internal.h>
#include <imgui_stdlib.h>

#include "base/error.h"
#include "base/numeric.h"
#include "base/text.h"
#include "capture/bpm.h"
#include "capture/cue.h"
#include "ui/app.h"
#include "ui/files/paths.h"
#include "ui/probe.h"
#include "ui/take.h"
#include "ui/theme.h"
#include "ui/upkeep.h"
#include "ui/widgets.h"

namespace vantorell_ui {

namespace fs = std::filesystem;
namespace cue = vantorell_capture::cue;
using vantorell_audio::AudioFormat;
using vantorell_base::level_db;

bool hears_the_room(std::string_view name) {
    const std::string lower = vantorell_base::ascii_lower(name);
    return lower.find("microphone") != std::string::npos || lower.find("mic input") != std::string::npos;
}

std::vector<std::uint32_t> rate_choices(const vantorell_capture::DeviceInfo& device) {
    std::vector<std::uint32_t> rates;
    for (std::uint32_t rate : {44100u, 48000u, 88200u, 96000u}) {
        if (rate >= device.min_rate && rate <= device.max_rate) rates.push_back(rate);
    }
    if (rates.empty()) rates.push_back(std::max(device.max_rate, 1u));
    return rates;
}

std::uint16_t pairs_of(const vantorell_capture::DeviceInfo& device) {
    return static_cast<std::uint16_t>(std::max<std::uint16_t>(device.channels, 2) / 2);
}

std::string pair_label(const vantorell_capture::DeviceInfo& device, std::uint16_t pair) {
    if (device.channels <= 2) return "Input";
    return fmt::format("{}\u2013{}", 2u * pair - 1u, 2u * pair);
}

std::string input_hint(const vantorell_capture::DeviceInfo& device) {
    if (device.channels < 3) {
        return "This is the stereo input the mixer is sending. Any USB mixer the computer already lists can be "
               "recorded. No extra driver is required.";
    }
    std::string text =
        "This mixer sends several inputs. Open Channels and play the mix. Record the pair whose meter moves. On many "
        "mixers that is the last pair. On some, USB only hears the decks, and the booth mix has to be plugged into a "
        "spare input.";
    if (vantorell_base::ascii_lower(device.name).find("xone") != std::string::npos) {
        text += " On the Xone:43C, inputs 1\u20132 are channel 1\u2019s rear sockets, before the fader, and the master "
                "is not on USB until RECORD OUT is plugged into a spare line input.";
    }
    return text;
}

std::string with_raw_extension(std::string_view save_to, std::string_view raw_format) {
    auto format = AudioFormat::parse(raw_format).value_or(AudioFormat::Wav);
    if (format == AudioFormat::Mp3) format = AudioFormat::Wav;
    fs::path path{std::string(vantorell_base::trim(save_to))};
    path.replace_extension(std::string(format.extension()));
    return vantorell_base::path_text(path);
}

namespace {

std::string upper_name(std::string_view name) {
    const auto format = AudioFormat::parse(name).value_or(AudioFormat::Wav);
    return vantorell_base::ascii_upper(format.extension());
}

// The label of a row whose widget starts `width` after the row's start, so that the widgets of
// rows with labels of different lengths line up.
void row_label(std::string_view text, float width) {
    const float x = ImGui::GetCursorPosX();
    widgets::label(text);
    ImGui::SameLine(x + width);
}

// The width of the labels of the channel rows ("Channels", "Headphones").
float pair_label_width() {
    ImFont* f = theme::font(theme::Font::Label);
    const float widest = std::max(f->CalcTextSizeA(f->FontSize, FLT_MAX, 0.0f, "Channels").x,
                                  f->CalcTextSizeA(f->FontSize, FLT_MAX, 0.0f, "Headphones").x);
    return widest + ImGui::GetStyle().ItemSpacing.x;
}

void note(theme::Rgba colour, std::string_view text, std::string_view id) {
    theme::note(colour, text);
    probe::item(text, id);
}

void meter(std::string_view name, float level, std::optional<float> hold, std::string_view id) {
    theme::meter_hold(name, level, hold);
    probe::item(name, id, false, fmt::format("{:.1f}", level));
}

// One entry of a list of outside texts: a selectable without a label, the text drawn over it.
bool text_entry(const std::string& id, std::string_view text, bool selected) {
    const float x = ImGui::GetCursorPosX();
    const bool clicked = ImGui::Selectable(id.c_str(), selected, ImGuiSelectableFlags_AllowItemOverlap);
    probe::item(text, id.substr(2), selected);
    ImGui::SameLine(x);
    ImGui::TextUnformatted(text.data(), text.data() + text.size());
    return clicked;
}

// The width of the widest clock text in `font`: every digit as wide as its widest one.
float widest_clock(ImFont* font) {
    float digit = 0.0f;
    for (char c = '0'; c <= '9'; ++c) digit = std::max(digit, font->CalcTextSizeA(font->FontSize, FLT_MAX, 0.0f, &c, &c + 1).x);
    return 6 * digit + 2 * font->CalcTextSizeA(font->FontSize, FLT_MAX, 0.0f, ":").x;
}

// The Record card's columns at the window's first size, in points: the input's least width, the
// gap, and the take's column (wider when the clock row needs it).
constexpr float INPUT_COLUMN = 480;
constexpr float COLUMN_GAP = 24;
constexpr float TAKE_COLUMN = 340;

// A name typed into "Save to" that ends in .mp3 ends in .wav before it reaches the state: a take
// is never written as MP3, and the field shows the name the take will get while it is typed in.
int mp3_becomes_wav(ImGuiInputTextCallbackData* data) {
    const std::string_view typed(data->Buf, static_cast<std::size_t>(data->BufTextLen));
    const auto format = AudioFormat::from_path(fs::path(std::string(vantorell_base::trim(typed))));
    if (format != AudioFormat::Mp3) return 0;
    const std::string renamed = with_raw_extension(typed, "wav");
    data->DeleteChars(0, data->BufTextLen);
    data->InsertChars(0, renamed.data(), renamed.data() + renamed.size());
    return 0;
}

std::string device_text(const vantorell_capture::DeviceInfo& device) {
    return fmt::format("{}  {} ch{}", device.name, device.channels, device.is_default ? " \u00b7 default" : "");
}

// A combo box `width` wide under the ImGui id "##{id}", told to the probe as `shown` (an open
// combo is no longer the last item, so its rectangle is taken before). Outside text is never the
// preview itself: with `overlay` the preview is drawn over an empty combo.
bool begin_combo(const std::string& id, const std::string& shown, float width, bool enabled, bool overlay = false,
                 std::optional<std::string> value = std::nullopt) {
    const ImVec2 at = ImGui::GetCursorScreenPos();
    const float height = ImGui::GetFrameHeight();
    // Taken before the combo opens: an open combo makes its list the current window.
    ImDrawList* draw = ImGui::GetWindowDrawList();
    const ImU32 colour = ImGui::GetColorU32(enabled ? ImGuiCol_Text : ImGuiCol_TextDisabled);
    ImGui::SetNextItemWidth(width);
    const std::string imgui_id = "##" + id;
    const bool open = ImGui::BeginCombo(imgui_id.c_str(), overlay ? "" : shown.c_str());
    probe::area(shown, id, at.x, at.y, width, height, enabled, std::move(value));
    if (overlay) {
        const ImVec2 pad = ImGui::GetStyle().FramePadding;
        draw->PushClipRect(at, ImVec2(at.x + width - height, at.y + height), true);
        draw->AddText(ImVec2(at.x + pad.x, at.y + pad.y), colour, shown.c_str());
        draw->PopClipRect();
    }
    return open;
}

// The channel menus' list: at least 240 wide, at most 360 high.
bool begin_pair_combo(const std::string& id, const std::string& preview, bool enabled, std::string value) {
    ImGui::SetNextWindowSizeConstraints(ImVec2(theme::px(240), 0.0f), ImVec2(FLT_MAX, theme::px(360)));
    return begin_combo(id, preview, theme::px(280), enabled, false, std::move(value));
}

} // namespace

bool format_combo(const char* id, std::string& name, const std::vector<AudioFormat>& choices) {
    bool changed = false;
    const bool known = std::any_of(choices.begin(), choices.end(),
                                   [&](AudioFormat choice) { return name == choice.extension(); });
    if (!known && !choices.empty()) {
        name = std::string(choices.front().extension());
        changed = true;
    }
    const bool enabled = (GImGui->CurrentItemFlags & ImGuiItemFlags_Disabled) == 0;
    const bool open = begin_combo(id, upper_name(name), theme::px(88), enabled, false, name);
    if (open) {
        for (const AudioFormat choice : choices) {
            const std::string upper = upper_name(choice.extension());
            const bool selected = name == choice.extension();
            if (ImGui::Selectable(upper.c_str(), selected)) {
                name = std::string(choice.extension());
                changed = true;
            }
            probe::item(upper, fmt::format("{}:{}", id, choice.extension()), selected);
        }
        ImGui::EndCombo();
    }
    return changed;
}

float VantorellApp::pair_level(std::uint16_t pair) const {
    const std::size_t i = pair == 0 ? 0 : pair - 1u;
    const auto louder = [](float left, float right) { return std::max(level_db(left), level_db(right)); };
    if (live) {
        float level = -120.0f;
        if (i <= 15) {
            auto& table = cue::channel_peaks();
            level = louder(table[2 * i].load(std::memory_order_relaxed), table[2 * i + 1].load(std::memory_order_relaxed));
        }
        return level;
    }
    if (cue_has_input()) {
        const auto peaks = upkeep::pair_peaks(*cue->levels(), pair);
        return louder(peaks[0], peaks[1]);
    }
    if (cue) return louder(cue::LEFT.load(), cue::RIGHT.load());
    if (levels) {
        const auto peaks = upkeep::pair_peaks(*levels->levels(), pair);
        return louder(peaks[0], peaks[1]);
    }
    return -120.0f;
}

void VantorellApp::record_section() {
    // Two columns when the card is wide enough (it is at the window's first size): the input on
    // the left, the take's controls, clock and meters on the right, where nothing the input
    // shows (a long hint, the headphone row, a note) pushes them out of sight.
    ImFont* clock_font = theme::font(theme::Font::Clock);
    const float clock_row = widest_clock(clock_font) +
                            ImGui::GetStyle().ItemSpacing.x +
                            clock_font->CalcTextSizeA(clock_font->FontSize, FLT_MAX, 0.0f, "888 BPM").x;
    const float take_width = std::max(theme::px(TAKE_COLUMN), clock_row);
    const float gap = theme::px(COLUMN_GAP);
    const bool columns = ImGui::GetContentRegionAvail().x >= theme::px(INPUT_COLUMN) + gap + take_width;
    if (columns) {
        ImGui::PushStyleVar(ImGuiStyleVar_CellPadding, ImVec2(0.0f, 0.0f));
        ImGui::BeginTable("##record-columns", 3, ImGuiTableFlags_NoPadOuterX | ImGuiTableFlags_NoPadInnerX);
        ImGui::TableSetupColumn("input", ImGuiTableColumnFlags_WidthStretch);
        ImGui::TableSetupColumn("gap", ImGuiTableColumnFlags_WidthFixed, gap);
        ImGui::TableSetupColumn("take", ImGuiTableColumnFlags_WidthFixed, take_width);
        ImGui::TableNextRow();
        ImGui::TableSetColumnIndex(0);
    }
    input_section();
    if (columns) {
        ImGui::TableSetColumnIndex(2);
    } else {
        widgets::space(6);
    }
    record_controls();
    if (columns) {
        ImGui::EndTable();
        ImGui::PopStyleVar();
    }
}

void VantorellApp::input_section() {
    const bool taking = live.has_value();
    ImGui::PushFont(theme::font(theme::Font::Label));

    // 1. Microphone access (never asked on Linux, where inputs have no gate).
    if (mic_asking) note(theme::amber, "Allow Vantorell to use the microphone. That is how it hears the mixer.", "mic-note");
    if (mic_denied) {
        note(theme::rose, "Vantorell cannot hear the mixer until the microphone is allowed.", "mic-note");
        // Linux has no privacy page to open: access changes are picked up by the next check.
        (void)widgets::small_button("Allow microphone");
        widgets::space(8);
    }

    // 2. Input row.
    const vantorell_capture::DeviceInfo* chosen = chosen_device();
    widgets::label("Input");
    ImGui::SameLine();
    ImGui::BeginDisabled(taking);
    const std::string preview = chosen != nullptr ? device_text(*chosen) : "no input";
    const bool open = begin_combo("input-device", preview, theme::px(360), !taking, true, preview);
    std::optional<std::size_t> picked;
    if (open) {
        for (std::size_t i = 0; i < devices.size(); ++i) {
            if (text_entry(fmt::format("##input-device:{}", i), device_text(devices[i]), devices[i].id == prefs.device_id)) {
                picked = i;
            }
        }
        ImGui::EndCombo();
    }
    ImGui::EndDisabled();
    if (picked && !taking) {
        select_device(*picked);
        chosen = chosen_device();
    }
    ImGui::SameLine();
    if (widgets::button("Refresh") && !taking) {
        refresh_devices();
        chosen = chosen_device();
    }

    // 3. A listing failure.
    if (devices_error) note(theme::rose, *devices_error, "devices-error");

    // 4. Rate row.
    widgets::label("Rate");
    ImGui::SameLine();
    ImGui::BeginDisabled(taking);
    const std::string rate_text = fmt::format("{} Hz", prefs.sample_rate);
    const bool rate_open = begin_combo("rate", rate_text, theme::px(110), !taking, false, std::to_string(prefs.sample_rate));
    if (rate_open) {
        const auto rates = chosen != nullptr ? rate_choices(*chosen) : std::vector<std::uint32_t>{48000};
        for (const std::uint32_t rate : rates) {
            const std::string text = fmt::format("{} Hz", rate);
            if (ImGui::Selectable(text.c_str(), rate == prefs.sample_rate) && !taking) {
                prefs.sample_rate = rate;
                prefs_dirty = true;
            }
            probe::item(text, fmt::format("rate:{}", rate), rate == prefs.sample_rate);
        }
        ImGui::EndCombo();
    }
    ImGui::EndDisabled();
    if (chosen != nullptr) {
        ImGui::SameLine();
        widgets::label(
            fmt::format("{} channels  \u00b7  {}\u2013{} Hz", chosen->channels, chosen->min_rate, chosen->max_rate),
            "rate-range");
        // 5. What this input is.
        note(theme::sky, input_hint(*chosen), "input-hint");
    }

    // 6. The meters could not be opened.
    if (levels_error && !taking) note(theme::rose, *levels_error, "levels-error");

    // 7. Channels.
    if (chosen != nullptr) channel_menu(*chosen);

    // 8. Save to.
    widgets::label("Save to");
    ImGui::SameLine();
    ImGui::SetNextItemWidth(std::max(ImGui::GetContentRegionAvail().x - theme::px(90), theme::px(40)));
    ImGui::BeginDisabled(taking);
    if (ImGui::InputText("##save-to", &save_to, ImGuiInputTextFlags_CallbackEdit, mp3_becomes_wav) && !taking) {
        prefs_dirty = true;
        if (const auto format = AudioFormat::from_path(fs::path(std::string(vantorell_base::trim(save_to))))) {
            prefs.raw_format = std::string(format->extension());
        }
    }
    ImGui::EndDisabled();
    probe::item("Save to", "save-to", false, save_to);
    ImGui::SameLine();
    if (widgets::button("Browse\u2026", !taking) && !taking) browse_save_to = true;

    // 9. Formats.
    widgets::label("Raw");
    ImGui::SameLine();
    ImGui::BeginDisabled(taking);
    if (format_combo("raw-format", prefs.raw_format, {AudioFormat::Wav, AudioFormat::Aiff, AudioFormat::Flac}) &&
        !taking) {
        save_to = with_raw_extension(save_to, prefs.raw_format);
        prefs_dirty = true;
    }
    ImGui::EndDisabled();
    ImGui::SameLine();
    widgets::label("Leveled");
    ImGui::SameLine();
    if (format_combo("leveled-format", prefs.leveled_format,
                     {AudioFormat::Wav, AudioFormat::Aiff, AudioFormat::Flac, AudioFormat::Mp3})) {
        prefs_dirty = true;
    }
    ImGui::SameLine();
    widgets::label("24-bit");
    ImGui::PopFont();
}

void VantorellApp::channel_menu(const vantorell_capture::DeviceInfo& device) {
    const bool taking = live.has_value();
    const std::uint16_t pairs = pairs_of(device);
    std::vector<float> pair_levels(pairs);
    float loudest = -120.0f;
    for (std::uint16_t p = 1; p <= pairs; ++p) {
        pair_levels[p - 1u] = pair_level(p);
        if (!std::isnan(pair_levels[p - 1u])) loudest = std::max(loudest, pair_levels[p - 1u]);
    }
    const bool quiet = loudest <= -90.0f;
    const std::uint16_t pair = std::clamp<std::uint16_t>(prefs.pair, 1, pairs);

    widgets::space(8);
    row_label("Channels", pair_label_width());
    ImGui::BeginDisabled(taking);
    const std::string preview = pair_label(device, pair);
    const bool open = begin_pair_combo("input-pair", preview, !taking, std::to_string(pair));
    if (open) {
        for (std::uint16_t p = 1; p <= pairs; ++p) {
            const std::string text = pair_label(device, p);
            const std::string id = fmt::format("input-pair:{}", p);
            if (theme::channel_choice(("##" + id).c_str(), text, p == pair, pair_levels[p - 1u]) && !taking) {
                prefs.pair = p;
                prefs_dirty = true;
                ImGui::CloseCurrentPopup();  // a row is not a selectable: close the list as one would
            }
            probe::item(text, id, p == pair, fmt::format("{:.1f}", pair_levels[p - 1u]));
        }
        ImGui::EndCombo();
    }
    ImGui::EndDisabled();

    if (taking && cue_on) headphone_row(device);

    meter("Preview", pair_levels[pair - 1u], std::nullopt, "meter-preview");

    // Left and right of the chosen pair from whatever holds the input now.
    const auto peaks = recorded_pair_peaks();
    meter("Left", level_db(peaks[0]), pair_db[0], "meter-left");
    meter("Right", level_db(peaks[1]), pair_db[1], "meter-right");

    widgets::label("Open Channels. A level shows beside any input that has signal.");
    if (!taking && levels && quiet) {
        note(theme::amber, "The input is open and silent. Play the mixer and choose the pair whose level appears.",
             "silent-note");
    }
}

void VantorellApp::headphone_row(const vantorell_capture::DeviceInfo& device) {
    const std::uint16_t pairs = pairs_of(device);
    const std::uint16_t shown = std::clamp<std::uint16_t>(cue_pair, 1, pairs);
    row_label("Headphones", pair_label_width());
    const std::string preview = pair_label(device, shown);
    const bool open = begin_pair_combo("cue-pair", preview, true, std::to_string(cue_pair));
    if (open) {
        for (std::uint16_t p = 1; p <= pairs; ++p) {
            const std::string text = pair_label(device, p);
            const std::string id = fmt::format("cue-pair:{}", p);
            const float level = pair_level(p);
            if (theme::channel_choice(("##" + id).c_str(), text, p == cue_pair, level)) {
                cue_pair = p;
                if (cue) cue::select_pair(p);
                ImGui::CloseCurrentPopup();
            }
            probe::item(text, id, p == cue_pair, fmt::format("{:.1f}", level));
        }
        ImGui::EndCombo();
    }
    widgets::label("The recording stays on the channel above. Headphones can move.");
}

void VantorellApp::record_controls() {
    const bool taking = live.has_value();
    const bool stopping = taking && live->stop_flag() && live->stop_flag()->load();

    // The main button. Stop stays usable while a job runs: a set must always be stoppable.
    const char* main_label = !taking ? "Record" : stopping ? "Stopping\u2026" : "Stop";
    const bool main_enabled = !taking ? !job.has_value() : !stopping;
    ImGui::PushFont(theme::font(theme::Font::Record));
    ImGui::PushStyleColor(ImGuiCol_Text, theme::background.vec());
    const theme::Rgba fill = taking ? theme::rose : theme::cyan;
    ImGui::PushStyleColor(ImGuiCol_Button, fill.vec());
    ImGui::PushStyleColor(ImGuiCol_ButtonHovered, fill.with_alpha(230).vec());
    ImGui::PushStyleColor(ImGuiCol_ButtonActive, fill.with_alpha(200).vec());
    ImGui::PushStyleVar(ImGuiStyleVar_FrameRounding, theme::px(21));
    ImGui::PushStyleVar(ImGuiStyleVar_FrameBorderSize, 0.0f);
    ImGui::BeginDisabled(!main_enabled);
    const std::string main_id = std::string(main_label) + "##record-stop";
    // As wide as its widest label, so that Cue and Mark beside it keep their place.
    float widest = 0.0f;
    for (const char* label : {"Record", "Stop", "Stopping\u2026"}) widest = std::max(widest, ImGui::CalcTextSize(label).x);
    const bool pressed = ImGui::Button(main_id.c_str(), ImVec2(std::max(theme::px(128), widest + theme::px(32)), theme::px(42)));
    probe::item(main_label, "record-stop");
    ImGui::EndDisabled();
    ImGui::PopStyleVar(2);
    ImGui::PopStyleColor(4);
    ImGui::PopFont();
    if (pressed && main_enabled) {
        if (!taking) {
            press_record();
        } else {
            press_stop();
        }
    }

    // Cue and Mark sit level with the middle of the big button. Cue keeps the width of its
    // longer label, so that Mark stays where it is when the cue goes on or off.
    const float row_y = ImGui::GetItemRectMin().y - ImGui::GetWindowPos().y + ImGui::GetScrollY();
    const float small_y = row_y + (theme::px(42) - ImGui::GetFrameHeight()) / 2;
    ImGui::SameLine();
    ImGui::SetCursorPosY(small_y);
    ImGui::PushFont(theme::font(theme::Font::Button));
    const float cue_width = ImGui::CalcTextSize("Cueing").x + 2 * ImGui::GetStyle().FramePadding.x;
    ImGui::PopFont();
    if (widgets::small_button(cue_on ? "Cueing##cue" : "Cue##cue", !job.has_value(), "", cue_width)) press_cue();
    ImGui::SameLine();
    ImGui::SetCursorPosY(small_y);
    if (widgets::small_button("Mark", taking) && taking) press_mark();

    // The clock with the running tempo, large while a take runs. The row keeps the place and the
    // height of the large clock's widest time in every state, so that neither the tempo beside it
    // nor anything under it moves when a take starts or ends.
    const theme::Font size = live ? theme::Font::Clock : theme::Font::ClockSmall;
    ImFont* large = theme::font(theme::Font::Clock);
    const std::string clock = vantorell_base::format_clock(take_elapsed_ms);
    const float clock_x = ImGui::GetCursorScreenPos().x;
    const float row_end = ImGui::GetCursorPosY() + large->FontSize + ImGui::GetStyle().ItemSpacing.y;
    theme::display(clock, theme::bright, size);
    probe::item(clock, "clock");
    ImGui::SameLine();
    ImGui::SetCursorScreenPos(
        ImVec2(clock_x + widest_clock(large) + ImGui::GetStyle().ItemSpacing.x, ImGui::GetCursorScreenPos().y));
    const std::string tempo = fmt::format("{} BPM", vantorell_capture::bpm::label());
    theme::display(tempo, theme::sky, size);
    probe::item(tempo, "bpm");
    if (ImGui::GetCursorPosY() < row_end) ImGui::SetCursorPosY(row_end);

    ImGui::PushFont(theme::font(theme::Font::Label));
    if (clipped_at_ms) {
        note(theme::rose, fmt::format("Clipped at {}", vantorell_base::format_clock(*clipped_at_ms)), "clipped");
    }
    if (cue_on) {
        widgets::label("Use headphones. Cue plays the mixer out of the computer, and the speakers would echo it.",
                       "cue-hint");
    }
    meter("Peak", take_peak_db, std::nullopt, "meter-peak");
    meter("RMS", take_rms_db, std::nullopt, "meter-rms");
    ImGui::PopFont();

    if (!take_summary.empty()) {
        ImGui::PushTextWrapPos(0.0f);
        ImGui::TextUnformatted(take_summary.c_str());
        ImGui::PopTextWrapPos();
        probe::item(take_summary, "take-summary");
    }
    bool level = prefs.level_and_match;
    if (ImGui::Checkbox("Level the take when recording stops", &level)) {
        prefs.level_and_match = level;
        prefs_dirty = true;
    }
    probe::item("Level the take when recording stops", "level-and-match", prefs.level_and_match);
    widgets::label(fmt::format("OBS  {}", vantorell_base::path_text(take::now_playing_path(prefs.output_dir))), "obs");
}

fs::path VantorellApp::recording_path() const {
    return paths::take_path(save_to, prefs.raw_format, prefs.output_dir, prefs::user_home());
}

void VantorellApp::press_record() {
    if (auto refusal = record_refusal()) {
        status = std::move(*refusal);
        return;
    }
    status.reset();
    cue.reset();
    levels.reset();
    if (player) player->send({play::Command::Play{false}});
    marks.clear();

    const auto* device = chosen_device();
    if (device == nullptr) {
        status = "choose an input device";
        return;
    }
    const fs::path path = recording_path();
    if (path.empty()) {
        status = "choose where the recording should be saved";
        return;
    }
    // An older take is never written over: say so and offer the next free name. (A device such
    // as /dev/null may still be written to.)
    std::error_code ec;
    const auto target = fs::status(path, ec);
    const bool device_file = fs::is_character_file(target) || fs::is_block_file(target) || fs::is_fifo(target);
    if (paths::taken(path) && !device_file) {
        status = fmt::format("{} already exists.", vantorell_base::path_text(path.filename()));
        save_to = vantorell_base::path_text(paths::next_free(path));
        return;
    }
    save_to = vantorell_base::path_text(path);

    vantorell_capture::RecordOptions options;
    options.path = path;
    options.device = device->id;
    options.rate = prefs.sample_rate;
    options.pair = prefs.pair;
    auto started = vantorell_capture::live::LiveTake::start(*device_host_, std::move(options));
    if (!started) {
        status = started.error().text();
        return;
    }
    take_peak_db = -120.0f;
    take_rms_db = -120.0f;
    take_elapsed_ms = 0;
    clipped_at_ms.reset();
    cue_pair = prefs.pair;
    take_summary.clear();
    loudness_line.clear();
    replace_tracklist(std::nullopt, std::nullopt);
    running_list.reset();
    live_path = path;
    live.emplace(std::move(*started));
}

void VantorellApp::press_stop() {
    if (live) live->stop();
}

void VantorellApp::press_cue() {
    cue_on = !cue_on;
    if (!cue_on) {
        cue.reset();
        return;
    }
    if (player) player->send({play::Command::Play{false}});
    if (const auto* device = chosen_device(); device != nullptr && hears_the_room(device->name)) {
        cue_on = false;
        status = MICROPHONE_CUE_REFUSAL;
    }
}

void VantorellApp::press_mark() {
    if (!live) return;
    marks.push_back(take_elapsed_ms);
    status = fmt::format("Marked at {}", vantorell_base::format_clock(take_elapsed_ms));
    if (show_rules) {
        // The marks cut the running take's list; a finished take opened meanwhile keeps its own
        // (typed edits saved to it first), and the running take's list comes back.
        if (tracklist_path) bring_back_running_list();
        apply_marks();
    }
    check_mixcloud_proximity_warning();
}

} // namespace vantorell_ui
