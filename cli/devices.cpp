/*
 * Lays out the input devices as a text table and prints it for the `devices` command. A failed
 * query or an empty list becomes an error before anything is written.
 */
#include "cli/devices.h"

#include <fmt/format.h>

#include "base/text.h"
#include "cli/commands.h"
#include "cli/console.h"

namespace vantorell_cli {

namespace {

// At most 36 characters (code points): a longer name keeps its first 35 and a "~".
std::string name_column(std::string_view name) {
    // Both branches yield 36 characters, so the columns after the name stay aligned: a name of 37
    // becomes 35 plus "~".
    if (vantorell_base::char_count(name) <= 36) return vantorell_base::pad_right(name, 36);
    return std::string(vantorell_base::take_chars(name, 35)) + "~";
}

} // namespace

std::string device_table(const std::vector<vantorell_capture::DeviceInfo>& devices) {
    std::string out = fmt::format("{:<4} {} {:>4}  {:<15} {:<6} id\n", "#", vantorell_base::pad_right("name", 36), "ch",
                                  "rate", "fmt");
    std::size_t place = 0;
    for (const auto& device : devices) {
        ++place;
        // Mark and number together fill the 4 characters the header gives "#", for up to 999
        // devices.
        out += fmt::format("{}{:<3} {} {:>4}  {:<15} {:<6} {}\n", device.is_default ? "*" : " ", place,
                           name_column(device.name), device.channels,
                           fmt::format("{}-{}", device.min_rate, device.max_rate), device.format, device.id);
    }
    return out;
}

CommandResult list_devices() {
    auto devices = vantorell_capture::list_input_devices();
    if (!devices) return std::unexpected(CliError::from(devices.error()));
    if (devices->empty()) return std::unexpected(CliError::sentence("no input devices"));
    write_to(stdout, device_table(*devices));
    return {};
}

} // namespace vantorell_cli
