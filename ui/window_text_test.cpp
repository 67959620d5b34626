/*
 * Runs a table of console texts through window_text and compares each with the text expected in
 * the window.
 */
#include "ui/window_text.h"

#include <gtest/gtest.h>

namespace vantorell_ui {
namespace {

TEST(WindowText, KeepsTheFactsAndSaysWhatToDoInTheWindow) {
    struct Case {
        const char* console;
        const char* window;
    };
    // Besides single markers, the table holds two in one text, a marker without digits, one cut
    // off at the end, and an empty text.
    const Case cases[] = {
        {"could not open /m/set.wav: No such file or directory (os error 2)", "could not open /m/set.wav: No such file or directory"},
        {"No space left on device (os error 28)", "No space left on device"},
        {"no input device matches \"pulse:Six\". Run `vantorell devices`.",
         "no input device matches \"pulse:Six\". Press Refresh and choose the input again."},
        {"a: Is a directory (os error 21): b: Permission denied (os error 13)", "a: Is a directory: b: Permission denied"},
        // Not the system's form: left alone.
        {"a title (os error x) stays", "a title (os error x) stays"},
        {"ends with (os error ", "ends with (os error "},
        {"Marked at 00:00:02", "Marked at 00:00:02"},
        {"", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(window_text(c.console), c.window) << c.console;
        // The second pass would catch a replacement that itself contains a marker, or a removal
        // that joins its two sides into a new one.
        EXPECT_EQ(window_text(window_text(c.console)), c.window) << "twice: " << c.console;
    }
}

} // namespace
} // namespace vantorell_ui
