/*
 * Widgets drawn during a frame gather in one shared list, which is then turned into JSON and
 * written out when its text has changed. The list is emptied at the start of a frame, filled while
 * drawing, and read at the end, so publishing before the widgets are drawn would report too few.
 * Both ways of recording scale positions by the framebuffer scale, so all rectangles share one
 * unit.
 */
#include "ui/probe.h"

#include <cstdio>
#include <cstdlib>

#include <imgui.h>
#include <imgui_internal.h>
#include <nlohmann/json.hpp>

#include "base/file.h"
#include "base/text.h"

namespace vantorell_ui::probe {

namespace {
std::vector<Widget>& list() {
    static std::vector<Widget> widgets;
    return widgets;
}
} // namespace

void begin_frame() { list().clear(); }

void item(std::string_view label, std::string_view id, bool selected, std::optional<std::string> value, bool secret) {
    const ImGuiContext& g = *GImGui;
    // ImGui keeps this data only until the next item is submitted, so the call must come before
    // another widget is drawn.
    const ImRect rect = g.LastItemData.Rect;
    const ImVec2 scale = ImGui::GetIO().DisplayFramebufferScale;
    Widget w;
    // "Cueing##cue" is recorded as "Cueing"; a label that starts with "##" becomes empty.
    const auto hidden = label.find("##");
    w.label = std::string(hidden == std::string_view::npos ? label : label.substr(0, hidden));
    w.id = std::string(id);
    w.x = rect.Min.x * scale.x;
    w.y = rect.Min.y * scale.y;
    w.w = rect.GetWidth() * scale.x;
    w.h = rect.GetHeight() * scale.y;
    w.enabled = (g.LastItemData.InFlags & ImGuiItemFlags_Disabled) == 0;
    w.selected = selected;
    w.value = std::move(value);
    w.secret = secret;
    list().push_back(std::move(w));
}

// Unlike item, this keeps the label whole, "##" included, and leaves the widget unselected and not
// secret.
void area(std::string_view label, std::string_view id, float x, float y, float w, float h, bool enabled,
          std::optional<std::string> value) {
    const ImVec2 scale = ImGui::GetIO().DisplayFramebufferScale;
    Widget widget;
    widget.label = std::string(label);
    widget.id = std::string(id);
    widget.x = x * scale.x;
    widget.y = y * scale.y;
    widget.w = w * scale.x;
    widget.h = h * scale.y;
    widget.enabled = enabled;
    widget.value = std::move(value);
    list().push_back(std::move(widget));
}

const std::vector<Widget>& widgets() { return list(); }

namespace {

nlohmann::ordered_json document_json(const Page& page) {
    nlohmann::ordered_json doc;
    doc["window"] = page.window;
    doc["tab"] = page.tab;
    doc["settled"] = page.settled;
    // dump throws on invalid UTF-8, so outside text is converted first. A missing status becomes
    // null, distinct from an empty one.
    doc["status"] = page.status ? nlohmann::ordered_json(vantorell_base::lossy_utf8(*page.status)) : nullptr;
    for (const auto& [key, text] : page.extra) doc[key] = vantorell_base::lossy_utf8(text);
    nlohmann::ordered_json widgets = nlohmann::ordered_json::array();
    for (const Widget& w : list()) {
        nlohmann::ordered_json one;
        one["label"] = vantorell_base::lossy_utf8(w.label);
        if (!w.id.empty()) one["id"] = w.id;
        one["x"] = w.x;
        one["y"] = w.y;
        one["w"] = w.w;
        one["h"] = w.h;
        one["enabled"] = w.enabled;
        one["selected"] = w.selected;
        if (w.value) {
            // The mask has a fixed length, so it shows whether a secret is filled in but not how
            // long it is.
            one["value"] = w.secret ? (w.value->empty() ? std::string() : std::string("••••••"))
                                    : vantorell_base::lossy_utf8(*w.value);
        }
        widgets.push_back(std::move(one));
    }
    doc["widgets"] = std::move(widgets);
    return doc;
}

// Appends the frame's document to the log named by VANTORELL_UI_PROBE_LOG, up to its bound.
void log_frame(nlohmann::ordered_json doc, std::uint64_t frame) {
    static const char* log = std::getenv("VANTORELL_UI_PROBE_LOG");
    // Counts only what this process has written, not what the log already held.
    static std::size_t written = 0;
    constexpr std::size_t LOG_BOUND = std::size_t{64} << 20;
    if (log == nullptr || *log == '\0' || written >= LOG_BOUND) return;
    // Added to this copy only: in the compared text, a changing number would make every frame look
    // new.
    doc["frame"] = frame;
    const std::string line = doc.dump() + "\n";
    if (std::FILE* out = std::fopen(log, "a")) {
        if (std::fwrite(line.data(), 1, line.size(), out) == line.size()) written += line.size();
        std::fclose(out);
    }
}

} // namespace

std::string document(const Page& page) { return document_json(page).dump(1); }

void publish(const Page& page) {
    static const char* target = std::getenv("VANTORELL_UI_PROBE");
    static std::string last;
    if (target == nullptr || *target == '\0') return;
    nlohmann::ordered_json doc = document_json(page);
    std::string text = doc.dump(1);
    if (text == last) return;
    // Remembered only on success, so a failed write is tried again next frame even if nothing has
    // changed.
    if (vantorell_base::replace_file(target, text)) last = std::move(text);
    log_frame(std::move(doc), page.frame);
}

} // namespace vantorell_ui::probe
