/*
 * Runs short shell scripts as real processes and checks what Helper and run() report about them.
 * The scripts act out a slow rename, a line written in two halves, an early death or a refusal to
 * end on SIGTERM. The pauses of 0.3 seconds sit between the halves of a signal, so a wait that
 * returned too soon would yield half a value. Scripts that must outlive the wait finish in a long
 * sleep or a loop, and the Helper's destructor ends them when the test leaves its scope.
 */
#include "testing/helper.h"
#include "testing/testing.h"

#include <signal.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using vantorell_testing::Helper;
using vantorell_testing::HelperOptions;
using vantorell_testing::TempDir;

HelperOptions sh(const std::string& script) { return {{"/bin/sh", "-c", script}, {}, -1, {}}; }

// The file appears only when renamed into place, however slowly it is written.
TEST(Helper, ReadsAFileRenamedIntoPlaceWhole) {
    // Declared before the helper, so it is destroyed after it: the script is stopped before its
    // folder is removed.
    TempDir dir;
    const auto file = (dir / "port").string();
    Helper helper(sh("printf 41 > " + file + ".part; sleep 0.3; printf 23 >> " + file + ".part; mv " + file +
                     ".part " + file + "; exec sleep 60"));
    const auto port = helper.wait_for_file(file);
    ASSERT_TRUE(port) << helper.failure();
    EXPECT_EQ(*port, "4123");
}

// A partial line is not a line: the wait ends at the newline.
TEST(Helper, WaitsForAWholeLineOfOutput) {
    // The two streams interleave in time but go to separate files. "port 80" is printed between
    // the halves of the error line, yet the line found is "listening on " joined to "ready".
    Helper helper(sh("printf 'starting\\nlistening on ' >&2; sleep 0.3; echo 'port 80'; echo 'ready' >&2; exec sleep 60"));
    const auto line = helper.wait_for_line("listening on");
    ASSERT_TRUE(line) << helper.failure();
    EXPECT_EQ(*line, "listening on ready");
    EXPECT_EQ(helper.err(), "starting\nlistening on ready\n");
    EXPECT_EQ(helper.out(), "port 80\n");
}

TEST(Helper, ReadsALineDownTheReadyPipe) {
    Helper helper({{"/bin/sh", "-c", "printf 'display ' >&3; sleep 0.3; echo 99 >&3; exec sleep 60"}, {}, 3, {}});
    const auto line = helper.wait_for_pipe_line();
    ASSERT_TRUE(line) << helper.failure();
    EXPECT_EQ(*line, "display 99");
}

// The input arrives whole and then ends; one larger than a pipe's buffer is refused at start.
TEST(Helper, ReadsItsInputThenTheEnd) {
    // cat returns only at the end of its input, so "<end>" proves that the input was closed. It
    // follows "second line" directly because the input has no final newline.
    HelperOptions options = sh("cat; echo '<end>'");
    options.input = "test-password\nsecond line";
    Helper helper(options);
    ASSERT_EQ(helper.wait_for_exit(), 0) << helper.failure();
    EXPECT_EQ(helper.out(), "test-password\nsecond line<end>\n");

    // 1 << 20 is 1,048,576 bytes, sixteen times the 64 KiB limit.
    options.input.assign(1 << 20, 'x');
    Helper too_much;
    EXPECT_FALSE(too_much.start(options));
    EXPECT_NE(too_much.failure().find("does not fit"), std::string::npos) << too_much.failure();
}

// A helper that dies is reported at once, with what it printed, not after the deadline.
TEST(Helper, DeathIsToldWithWhatTheHelperPrinted) {
    struct Case {
        const char* name;
        // Reduces the waits' different return types to one bool, where true would mean the helper
        // became ready.
        std::function<bool(Helper&)> wait;
    };
    TempDir dir;
    const Case cases[] = {
        {"file", [&](Helper& h) { return h.wait_for_file(dir / "never").has_value(); }},
        {"line", [](Helper& h) { return h.wait_for_line("ready").has_value(); }},
        {"condition", [](Helper& h) { return h.wait_until([] { return false; }); }},
    };
    for (const Case& c : cases) {
        Helper helper(sh("echo 'cannot bind the socket' >&2; exit 3"));
        const auto started = std::chrono::steady_clock::now();
        EXPECT_FALSE(c.wait(helper)) << c.name;
        // Half the default deadline of 60 seconds: a wait that ran to its deadline fails here,
        // while a slow machine still has room.
        EXPECT_LT(std::chrono::steady_clock::now() - started, 30s) << c.name;
        EXPECT_NE(helper.failure().find("ended with status 3"), std::string::npos) << c.name << ": " << helper.failure();
        EXPECT_NE(helper.failure().find("cannot bind the socket"), std::string::npos) << c.name << ": " << helper.failure();
        EXPECT_FALSE(helper.running()) << c.name;
    }
    // Kept out of the table because this wait needs a helper started with a ready pipe.
    Helper piped({{"/bin/sh", "-c", "echo 'no display' >&2; exit 1"}, {}, 3, {}});
    EXPECT_FALSE(piped.wait_for_pipe_line());
    EXPECT_NE(piped.failure().find("no display"), std::string::npos) << piped.failure();
}

TEST(Helper, ADeadlineEndsTheWait) {
    Helper helper(sh("exec sleep 60"));
    EXPECT_FALSE(helper.wait_for_line("ready", 200ms));
    EXPECT_NE(helper.failure().find("not ready"), std::string::npos) << helper.failure();
    // A passed deadline ends only the wait; the helper stays alive and can be waited for again.
    EXPECT_TRUE(helper.running());
}

TEST(Helper, StopEndsAHelperThatIgnoresTerm) {
    // The trap is set before "armed" is printed, so once that line is seen SIGTERM has no effect
    // and stop() must go on to SIGKILL.
    Helper helper(sh("trap '' TERM; echo armed; while :; do sleep 1; done"));
    ASSERT_TRUE(helper.wait_for_line("armed")) << helper.failure();
    helper.stop(200ms);
    EXPECT_FALSE(helper.running());
    // The status stays readable after stop() has reaped the process, even with no time to wait.
    EXPECT_EQ(helper.wait_for_exit(0ms), -1);
}

TEST(Helper, EnvironmentChangesReachTheHelper) {
    ::setenv("VANTORELL_HELPER_GONE", "1", 1);
    // The variable to remove is set in this process first, so "unset" can only come from the
    // removal.
    Helper helper({{"/bin/sh", "-c", "echo \"${VANTORELL_HELPER_SET}-${VANTORELL_HELPER_GONE:-unset}\""},
                   {"VANTORELL_HELPER_SET=here", "VANTORELL_HELPER_GONE"},
                   -1, {}});
    EXPECT_EQ(helper.wait_for_exit(), 0);
    EXPECT_EQ(helper.out(), "here-unset\n");
    ::unsetenv("VANTORELL_HELPER_GONE");
}

TEST(Helper, AMissingProgramIsToldAtStart) {
    Helper helper;
    EXPECT_FALSE(helper.start({{"vantorell-no-such-program"}, {}, -1, {}}));
    EXPECT_NE(helper.failure().find("could not start"), std::string::npos) << helper.failure();
}

} // namespace

// What `run` answers must never look like an empty, successful answer when the command did not
// give one: a program that cannot start, and one that dies by a signal, say so.
TEST(Run, ACommandThatDidNotAnswerIsNeverAnEmptySuccess) {
    struct Case {
        std::vector<std::string> argv;
        int exit_code;
        std::string out;
        std::string err_part;
    };
    // 127 marks a command that never started and -1 one ended by a signal. In the last row $$ is
    // the shell's own process id, so it kills itself after printing 1, and that output must
    // survive.
    const Case cases[] = {
        {{"/bin/sh", "-c", "printf 2; printf oops >&2"}, 0, "2", "oops"},
        {{"/bin/sh", "-c", "exit 3"}, 3, "", ""},
        {{"vantorell-no-such-program"}, 127, "", "could not start vantorell-no-such-program: No such file or directory"},
        {{"/bin/sh", "-c", "printf 1; kill -KILL $$"}, -1, "1", "was ended by signal 9 (Killed)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.argv.back());
        const auto result = vantorell_testing::run(c.argv);
        EXPECT_EQ(result.exit_code, c.exit_code);
        EXPECT_EQ(result.out, c.out);
        EXPECT_NE(result.err.find(c.err_part), std::string::npos) << result.err;
    }
}
