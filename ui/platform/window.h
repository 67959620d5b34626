// The running program: the GLFW window with an OpenGL 3.2 core context on X11, its own frame
// loop, and the host that carries out what frames ask for.
//
// The loop waits on glfwWaitEventsTimeout: a frame is drawn when input arrives (and two more
// after it, so hover and release settle), when the frame loop asked for one within a delay
// (repaint.h), or when the window must be redrawn; never more than 60 a second. There is one way
// out, whatever closes the window: the window manager's close, SIGTERM, SIGINT or SIGHUP (taken
// by a signal thread that wakes the loop), or a lost X server (Xlib's I/O error handler, which
// would otherwise exit at once): each drops the running take first, so its file is finished.
#pragma once

namespace vantorell_ui {

// The program's entry: 0 once the window was closed, 1 when it could not be opened (the reason
// is on standard error after "Error: ").
int main();

} // namespace vantorell_ui
