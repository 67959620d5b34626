// Console output of the commands: results on standard output, progress, summaries, warnings and
// errors on standard error. Write failures (a closed stream) are ignored.
#pragma once

#include <cstdio>
#include <string_view>

#include <fmt/format.h>

namespace vantorell_cli {

inline void write_to(std::FILE* stream, std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stream);
    std::fflush(stream);
}

template <class... T>
void out(fmt::format_string<T...> format, T&&... args) {
    write_to(stdout, fmt::format(format, std::forward<T>(args)...));
}

template <class... T>
void err(fmt::format_string<T...> format, T&&... args) {
    write_to(stderr, fmt::format(format, std::forward<T>(args)...));
}

} // namespace vantorell_cli
