// Marks pressed during a take as tracklist boundaries: the take is cut into spans at the marks,
// and each span is named after the record the previous tracklist had playing in its middle, or a
// name no middle carries after the row it overlaps most (VantorellApp::apply_marks, marks.cpp;
// lists::names_for_spans). Marks fix the times; the other sources supply the names.
#pragma once

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

namespace vantorell_ui::marks {

// (from, to) in milliseconds, from < to.
using Span = std::pair<std::uint64_t, std::uint64_t>;

// The spans between the marks, in time order, covering 0 to max(total, 1) without gaps. Marks at
// 0, at or past the end, and repeats are left out; the marks may come in any order.
std::vector<Span> spans(std::span<const std::uint64_t> marks, std::uint64_t total);

} // namespace vantorell_ui::marks
