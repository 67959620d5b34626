// Moves the pointer across a window at a given rate, as a fast mouse does: the desktop program
// must keep to 60 frames a second however many motion events arrive.
//   pointer_motion DISPLAY WINDOW HZ SECONDS
#include <X11/Xlib.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <thread>

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: pointer_motion DISPLAY WINDOW HZ SECONDS\n");
        return 2;
    }
    Display* display = XOpenDisplay(argv[1]);
    if (display == nullptr) {
        std::fprintf(stderr, "cannot open %s\n", argv[1]);
        return 1;
    }
    const Window window = std::strtoul(argv[2], nullptr, 0);
    const double hz = std::atof(argv[3]);
    const double seconds = std::atof(argv[4]);
    const auto step = std::chrono::duration<double>(1.0 / hz);
    const auto start = std::chrono::steady_clock::now();
    long moves = 0;
    for (auto next = start; std::chrono::steady_clock::now() - start < std::chrono::duration<double>(seconds); ++moves) {
        const double t = moves / hz;
        const int x = 490 + static_cast<int>(300 * std::sin(t * 2.0));
        const int y = 410 + static_cast<int>(200 * std::cos(t * 3.0));
        XWarpPointer(display, None, window, 0, 0, 0, 0, x, y);
        XFlush(display);
        next += std::chrono::duration_cast<std::chrono::steady_clock::duration>(step);
        std::this_thread::sleep_until(next);
    }
    XCloseDisplay(display);
    std::printf("%ld\n", moves);
    return 0;
}
