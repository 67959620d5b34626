/*
 * Answers questions about input devices by reading the host anew: which ones exist, which one a
 * query means, and which configuration to open it with. A caller normally passes the result of
 * device selection on to the configuration choice, which returns a single stream setup. Nothing is
 * kept between calls, so a device can vanish between the two steps; failures of the device layer
 * come back wrapped as capture errors, and unmet requests as sentences for the user.
 */
#include "capture/input.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/text.h"

namespace vantorell_capture {

using device::Device;
using device::Host;
using device::SampleFormat;
using device::SupportedConfig;

namespace {

std::string id_text(const device::Identity& identity) { return fmt::format("{}:{}", identity.host, identity.uid); }

// Distance in Hz from the rate to the configuration's range, 0 inside it. The comparisons come
// first because the subtraction is unsigned: 48000 against 32000 to 44100 gives 3900.
std::uint64_t rate_distance(std::uint32_t rate, const SupportedConfig& config) {
    if (rate < config.min_rate) return config.min_rate - rate;
    if (rate > config.max_rate) return rate - config.max_rate;
    return 0;
}

} // namespace

std::string device_name(Host& host, const Device& device) {
    if (auto name = host.description(device)) return *name;
    // Asked once more as the device's display text, which reads the description again.
    if (auto name = host.description(device)) return *name;
    return {};
}

std::expected<std::vector<DeviceInfo>, CaptureError> list_input_devices(Host& host) {
    std::optional<std::string> default_id;
    // A missing default, or one without identity, is no error here: the list is still built and no
    // entry is marked.
    if (auto dev = host.default_input()) {
        if (auto identity = host.identity(*dev)) default_id = id_text(*identity);
    }
    auto devices = host.devices();
    if (!devices) return std::unexpected(CaptureError(devices.error()));

    std::vector<DeviceInfo> out;
    for (const Device& dev : *devices) {
        if (!host.has_input(dev)) continue;
        auto configs = host.input_configs(dev);
        // Devices whose configurations cannot be read are left out, while a failed identity
        // further down ends the whole listing. The emptiness test also protects front(), min and
        // max below, which need at least one element.
        if (!configs || configs->empty()) continue;
        DeviceInfo info;
        info.name = device_name(host, dev);
        auto identity = host.identity(dev);
        if (!identity) return std::unexpected(CaptureError(identity.error()));
        info.id = id_text(*identity);
        const bool has_float = std::ranges::any_of(*configs, [](const SupportedConfig& c) { return c.format == SampleFormat::F32; });
        info.format = std::string(device::format_name(has_float ? SampleFormat::F32 : configs->front().format));
        // The limits are taken independently over the configurations, so one entry can combine
        // values that no single configuration offers.
        info.min_rate = std::ranges::min(*configs, {}, &SupportedConfig::min_rate).min_rate;
        info.max_rate = std::ranges::max(*configs, {}, &SupportedConfig::max_rate).max_rate;
        info.channels = std::ranges::max(*configs, {}, &SupportedConfig::channels).channels;
        info.is_default = default_id.has_value() && *default_id == info.id;
        out.push_back(std::move(info));
    }
    return out;
}

std::expected<std::vector<DeviceInfo>, CaptureError> list_input_devices() {
    return list_input_devices(device::system_host());
}

std::expected<Device, CaptureError> select_device(Host& host, std::optional<std::string_view> query) {
    const std::string_view trimmed = query ? vantorell_base::trim(*query) : std::string_view();
    if (trimmed.empty()) {
        auto dev = host.default_input();
        if (!dev) return std::unexpected(CaptureError::message("no input device is available"));
        return *dev;
    }
    const std::string wanted = vantorell_base::ascii_lower(trimmed);
    auto devices = host.devices();
    if (!devices) return std::unexpected(CaptureError(devices.error()));

    // These pointers refer to elements of the enumerated list, which must stay unchanged until the
    // chosen device is copied out.
    std::vector<const Device*> matches;
    for (const Device& dev : *devices) {
        if (!host.has_input(dev)) continue;
        const std::string name = vantorell_base::ascii_lower(device_name(host, dev));
        auto identity = host.identity(dev);
        // A failed identity becomes an empty id, which cannot equal the non-empty query, so the
        // device can still match by name.
        const std::string id = identity ? vantorell_base::ascii_lower(id_text(*identity)) : std::string();
        if (name.find(wanted) != std::string::npos || (id.size() == wanted.size() && id == wanted)) {
            matches.push_back(&dev);
        }
    }
    if (matches.empty()) {
        return std::unexpected(CaptureError::message(
            fmt::format("no input device matches \"{}\". Run `vantorell devices`.", trimmed)));
    }
    // A full name gets no precedence over a partial one: with inputs Mic and Mic 2, the query mic
    // is ambiguous.
    if (matches.size() > 1) {
        std::string names;
        for (const Device* dev : matches) {
            if (!names.empty()) names += ", ";
            names += device_name(host, *dev);
        }
        return std::unexpected(CaptureError::message(fmt::format("\"{}\" matches more than one input: {}", trimmed, names)));
    }
    return *matches.front();
}

std::expected<device::StreamConfig, CaptureError> choose_config(Host& host, const Device& device, std::uint32_t rate,
                                                                std::uint16_t channels) {
    auto configs = host.input_configs(device);
    if (!configs) return std::unexpected(CaptureError(configs.error()));
    std::vector<SupportedConfig> kept;
    for (const SupportedConfig& c : *configs) {
        // A mono configuration passes for a request of one or two channels, but not for three or
        // more.
        if (c.channels >= channels || (c.channels == 1 && channels < 3)) kept.push_back(c);
    }
    if (kept.empty()) {
        return std::unexpected(CaptureError::message(fmt::format("this input does not have {} channels", channels)));
    }
    // The sort must be stable: configurations equal in channels, format rank and distance keep the
    // device's order, so the first one reported wins.
    std::ranges::stable_sort(kept, [rate](const SupportedConfig& a, const SupportedConfig& b) {
        if (a.channels != b.channels) return a.channels > b.channels;
        const int ra = device::format_rank(a.format), rb = device::format_rank(b.format);
        if (ra != rb) return ra < rb;
        return rate_distance(rate, a) < rate_distance(rate, b);
    });
    const SupportedConfig& best = kept.front();
    // std::clamp requires a lower bound no greater than the upper one, so a maximum below the
    // minimum is raised to it. A rate of 96000 in a range of 44100 to 48000 becomes 48000.
    return device::StreamConfig{best.channels, std::clamp(rate, best.min_rate, std::max(best.min_rate, best.max_rate)),
                                best.format};
}

} // namespace vantorell_capture
