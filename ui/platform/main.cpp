// vantorell-desktop: the desktop application. The program takes no arguments besides --help and
// --version, which it answers without opening a window (so without a display).
#include <cstdio>
#include <string_view>

#include "ui/platform/window.h"

namespace {

constexpr const char* HELP =
    "Record DJ sets from a mixer, then play, edit, check and upload their tracklists.\n"
    "\n"
    "Usage: vantorell-desktop [OPTIONS]\n"
    "\n"
    "Opens the Vantorell window. Takes are saved to ~/Music/Vantorell unless the Record tab\n"
    "says otherwise; the fingerprint library is ~/.vantorell/library.vantorell or $VANTORELL_LIBRARY.\n"
    "\n"
    "Options:\n"
    "  -h, --help     Print help\n"
    "  -V, --version  Print version\n";

bool is_option(std::string_view argument, const char* short_name, const char* long_name) {
    return argument == short_name || argument == long_name;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 1) return vantorell_ui::main();
    const std::string_view first = argv[1];
    const bool known = is_option(first, "-h", "--help") || is_option(first, "-V", "--version");
    if (argc == 2 && known) {
        if (is_option(first, "-h", "--help")) {
            std::fputs(HELP, stdout);
        } else {
            std::printf("vantorell-desktop %s\n", VANTORELL_VERSION);
        }
        return std::fflush(stdout) == 0 ? 0 : 1;
    }
    // Anything else, including a second argument after a known one.
    std::fprintf(stderr,
                 "error: unexpected argument '%s' found\n\nUsage: vantorell-desktop [OPTIONS]\n\n"
                 "For more information, try '--help'.\n",
                 known ? argv[2] : argv[1]);
    return 2;
}
