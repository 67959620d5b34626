// vantorell-desktop: the desktop application.
#include "ui/window.h"

int main() { return vantorell_ui::main(); }
