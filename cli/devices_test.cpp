/*
 * Checks the device table twice over: device_table is called directly with hand-made records, and
 * the built program is run against a virtual sound server. The first group pins the exact text and
 * the cutting of long names. The second finds rows in the program's standard output and reads them
 * at the same column offsets, then covers the case with no devices.
 */
#include "cli/devices.h"

#include <gtest/gtest.h>

#include "base/text.h"
#include "capture/pulse_testing.h"
#include "testing/testing.h"

namespace {

using vantorell_capture::DeviceInfo;

// Fixes format, rates and 2 channels, so a test varies only the name, id and default mark. The
// values are positional and must follow DeviceInfo's field order.
DeviceInfo info(std::string name, std::string id, bool is_default = false) {
    return DeviceInfo{std::move(name), std::move(id), "f32", 48000, 48000, 2, is_default};
}

TEST(DeviceTable, RowsAlignAndMarkTheDefault) {
    const std::string table = vantorell_cli::device_table(
        {info("Monitor of Stereo_Bus", "pulse:Monitor of Stereo_Bus", true), info("default", "alsa:default")});
    EXPECT_EQ(table,
              "#    name                                   ch  rate            fmt    id\n"
              "*1   Monitor of Stereo_Bus                   2  48000-48000     f32    pulse:Monitor of Stereo_Bus\n"
              " 2   default                                 2  48000-48000     f32    alsa:default\n");
}

TEST(DeviceTable, LongNamesAreCutByCharacters) {
    struct Case { std::string name; std::string shown; };
    const std::string exactly36(36, 'a');
    // The two bytes C3 A9 are one UTF-8 character, so a limit counted in bytes would wrongly cut
    // this name.
    const std::string wide36 = std::string("\xC3\xA9") + std::string(35, 'b'); // 36 characters, 37 bytes
    const Case cases[] = {
        {exactly36, exactly36},
        {exactly36 + "z", std::string(35, 'a') + "~"},
        {wide36, wide36},
        {wide36 + "\xC3\xA9", std::string("\xC3\xA9") + std::string(34, 'b') + "~"},
    };
    for (const Case& c : cases) {
        const std::string table = vantorell_cli::device_table({info(c.name, "x:y")});
        const std::string row = table.substr(table.find('\n') + 1);
        // Offset 5 skips the mark, the number padded to 3 and one space.
        EXPECT_EQ(row.substr(5, c.shown.size()), c.shown);
        // The padded name's size in bytes gives the offset, since 36 characters can take 37 bytes
        // here. The five characters are the separating space and the count padded to 4.
        EXPECT_EQ(row.substr(5 + vantorell_base::pad_right(c.shown, 36).size(), 5), "    2") << c.name; // the ch column follows the 36 wide name
    }
}

} // namespace

// --- the built program against real virtual devices -----------------------------------------

namespace {

using vantorell_capture::virtual_devices::PulseServer;

TEST(DevicesCommand, ListsTheVirtualMonitors) {
    PulseServer server;
    VANTORELL_REQUIRE_PULSE(server);
    const auto result = vantorell_testing::run({VANTORELL_BINARY, "devices"});
    ASSERT_EQ(result.exit_code, 0) << result.err;
    EXPECT_TRUE(result.out.starts_with("#    name "));
    struct Case { std::string name; std::string channels; bool is_default; };
    for (const Case& c : {Case{"Monitor of Stereo_Bus", "2", true}, Case{"Monitor of Six_Bus", "6", false},
                          Case{"Monitor of Mono_Bus", "1", false}}) {
        // Looked up by padded name, so the order of the rows does not matter.
        const auto at = result.out.find(vantorell_base::pad_right(c.name, 36));
        ASSERT_NE(at, std::string::npos) << c.name << "\n" << result.out;
        const auto line_start = result.out.rfind('\n', at) + 1;
        const std::string row = result.out.substr(line_start, result.out.find('\n', at) - line_start);
        EXPECT_EQ(row[0], c.is_default ? '*' : ' ') << row;
        // Mark, number and space take 5, the name 36 and a space 1, so the count starts at 42.
        // Byte offsets work because these names are ASCII.
        EXPECT_EQ(row.substr(5 + 36 + 1, 4), vantorell_base::pad_left(c.channels, 4)) << row;
        EXPECT_TRUE(row.ends_with(" pulse:" + c.name)) << row;
    }
}

// A sound server with no sink and no source: no device to list, said as the sentence.
TEST(DevicesCommand, ASoundServerWithoutDevicesHasNoInputDevices) {
    PulseServer server(PulseServer::Devices::NoDevices);
    VANTORELL_REQUIRE_PULSE(server);
    const auto result = vantorell_testing::run({VANTORELL_BINARY, "devices"});
    EXPECT_EQ(result.exit_code, 1) << result.err;
    // The command fails before it writes the table, so not even the header appears.
    EXPECT_EQ(result.out, "");
    EXPECT_NE(result.err.find("no input devices"), std::string::npos) << result.err;
}

} // namespace
