// Iconifies or restores a window on a bare X server the way a window manager does: the window is
// unmapped (or mapped again) and its WM_STATE says Iconic (3) or Normal (1), which is what a
// program reads to learn that it is iconified. The desktop benchmark runs on Xvfb, where no
// window manager would answer a request to iconify.
//   iconify_window DISPLAY WINDOW iconify|restore
#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char** argv) {
    if (argc != 4 || (std::strcmp(argv[3], "iconify") != 0 && std::strcmp(argv[3], "restore") != 0)) {
        std::fprintf(stderr, "usage: iconify_window DISPLAY WINDOW iconify|restore\n");
        return 2;
    }
    Display* display = XOpenDisplay(argv[1]);
    if (display == nullptr) {
        std::fprintf(stderr, "cannot open %s\n", argv[1]);
        return 1;
    }
    const Window window = std::strtoul(argv[2], nullptr, 0);
    const bool iconify = std::strcmp(argv[3], "iconify") == 0;
    const Atom wm_state = XInternAtom(display, "WM_STATE", False);
    const long state[2] = {iconify ? 3L : 1L, 0L};
    XChangeProperty(display, window, wm_state, wm_state, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(state), 2);
    if (iconify) {
        XUnmapWindow(display, window);
    } else {
        XMapWindow(display, window);
    }
    XSync(display, False);
    XCloseDisplay(display);
    return 0;
}
