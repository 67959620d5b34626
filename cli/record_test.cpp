#include "cli/record.h"

#include <gtest/gtest.h>

namespace {

using vantorell_capture::RecordStats;

TEST(RecordText, StatusLineOverwritesItself) {
    EXPECT_EQ(vantorell_cli::status_line(3'723'456, -6.0206f, -120.0f), "\r01:02:03  peak   -6.0 dB  rms -120.0 dB   ");
    EXPECT_EQ(vantorell_cli::status_line(0, 0.0f, -9.04f), "\r00:00:00  peak    0.0 dB  rms   -9.0 dB   ");
}

TEST(RecordText, SummaryTable) {
    struct Case { RecordStats stats; std::string line; };
    const Case cases[] = {
        {{"Monitor of Stereo_Bus", "/rec/set.wav", 240000, 0, 48000, -6.0206f, 2},
         "recorded 00:00:05 from Monitor of Stereo_Bus  48000 Hz  stereo  peak -6.0 dBFS  /rec/set.wav\n"},
        {{"Mic", "set.flac", 90'061ull * 44100, 0, 44100, -120.0f, 1},
         "recorded 25:01:01 from Mic  44100 Hz  mono  peak -120.0 dBFS  set.flac\n"},
        {{"Odd", "x.wav", 5, 0, 0, 0.0f, 2}, "recorded 00:00:05 from Odd  0 Hz  stereo  peak 0.0 dBFS  x.wav\n"},
    };
    for (const Case& c : cases) EXPECT_EQ(vantorell_cli::summary_line(c.stats), c.line);
}

TEST(RecordText, MixerNoteOnlyForXone) {
    EXPECT_EQ(vantorell_cli::mixer_note("Allen & Heath xOnE:43C", 2).value_or(""),
              "Xone:43C note: USB hears the four rear inputs, not the master and not the faders. Pair 2 is mixer "
              "channel 2. Serato records its own software mix. Loop REC OUT into a spare line input to record the "
              "booth mix.\n");
    EXPECT_FALSE(vantorell_cli::mixer_note("Monitor of Stereo_Bus", 1));
}

} // namespace
