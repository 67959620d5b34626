// Error texts as the window shows them. The shared components phrase their errors for the
// console ("No such file or directory (os error 2)", "Run `vantorell devices`."); the window
// keeps the facts and says what to do in the window instead.
#pragma once

#include <string>
#include <string_view>

namespace vantorell_ui {

// `text` with every " (os error N)" dropped (the system's message before it stays) and the
// console's advice to list the devices replaced by the window's. Texts without either come back
// unchanged, so applying it twice changes nothing.
std::string window_text(std::string_view text);

} // namespace vantorell_ui
