#include "cli/devices.h"

#include <gtest/gtest.h>

#include "base/text.h"

namespace {

using vantorell_capture::DeviceInfo;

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
        EXPECT_EQ(row.substr(5, c.shown.size()), c.shown);
        EXPECT_EQ(row.substr(5 + vantorell_base::pad_right(c.shown, 36).size(), 5), "    2") << c.name; // the ch column follows the 36 wide name
    }
}

} // namespace
