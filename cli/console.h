// Console output of the commands: results on standard output, progress, summaries, warnings and
// errors on standard error. Write failures (a closed stream) are ignored.
//
// Nothing from outside reaches the terminal raw: a text or a path given to out() or err() is
// shown by its cleaned form (vantorell_base::printable: no control character, no bidirectional
// mark), and everything written keeps only the line feeds, carriage returns and tabs of the
// program's own lines, so a file name, a tag or a reply holding an escape sequence shows it as
// blanks instead of acting on the terminal.
#pragma once

#include <concepts>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <type_traits>

#include <fmt/format.h>

#include "base/text.h"

namespace vantorell_cli {

inline void write_to(std::FILE* stream, std::string_view text) {
    const std::string shown = vantorell_base::printable_lines(text);
    std::fwrite(shown.data(), 1, shown.size(), stream);
    std::fflush(stream);
}

namespace console {

// An argument of a console line as it is shown: texts and paths cleaned, numbers as they are.
inline std::string shown(const std::filesystem::path& path) { return vantorell_base::printable(path.native()); }
inline std::string shown(std::string_view text) { return vantorell_base::printable(text); }
inline std::string shown(const std::string& text) { return vantorell_base::printable(text); }
inline std::string shown(const char* text) { return vantorell_base::printable(text); }
template <class T>
    requires(!std::convertible_to<const T&, std::string_view> &&
             !std::same_as<std::remove_cvref_t<T>, std::filesystem::path>)
const T& shown(const T& value) {
    return value;
}

template <class T>
using Shown = decltype(shown(std::declval<T>()));

} // namespace console

template <class... T>
void out(fmt::format_string<console::Shown<T>...> format, T&&... args) {
    write_to(stdout, fmt::format(format, console::shown(std::forward<T>(args))...));
}

template <class... T>
void err(fmt::format_string<console::Shown<T>...> format, T&&... args) {
    write_to(stderr, fmt::format(format, console::shown(std::forward<T>(args))...));
}

} // namespace vantorell_cli
