/*
 * Rewrites an error text in one pass from left to right: it copies what stands before the nearest
 * marker, then drops, replaces or keeps the marker and goes on behind it.
 */
#include "ui/window_text.h"

namespace vantorell_ui {

namespace {

// The leading space belongs to the marker, so dropping it leaves no blank at the end.
constexpr std::string_view OS_ERROR = " (os error ";
constexpr std::string_view LIST_DEVICES = "Run `vantorell devices`.";
constexpr std::string_view CHOOSE_INPUT = "Press Refresh and choose the input again.";

} // namespace

std::string window_text(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    while (!text.empty()) {
        const std::size_t os = text.find(OS_ERROR);
        const std::size_t hint = text.find(LIST_DEVICES);
        // npos is the largest value, so the minimum is the marker that was found, or npos when
        // neither was.
        const std::size_t at = std::min(os, hint);
        if (at == std::string_view::npos) break;
        out.append(text.substr(0, at));
        if (at == hint) {
            out.append(CHOOSE_INPUT);
            text.remove_prefix(at + LIST_DEVICES.size());
            continue;
        }
        // " (os error " digits ")": dropped whole; anything else is kept as it is.
        std::size_t end = at + OS_ERROR.size();
        while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
        // At least one digit is needed: "(os error x)" keeps its marker and the search resumes at
        // "x".
        if (end > at + OS_ERROR.size() && end < text.size() && text[end] == ')') {
            text.remove_prefix(end + 1);
        } else {
            out.append(text.substr(at, OS_ERROR.size()));
            text.remove_prefix(at + OS_ERROR.size());
        }
    }
    out.append(text);
    return out;
}

} // namespace vantorell_ui
