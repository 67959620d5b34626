/*
 * Checks device selection, configuration ranking and device listing against a fake host whose
 * devices and failures are set by hand. Tables hold the cases that differ only in their data, with
 * a fresh host for every row; the failure tests instead change one host step by step, so the order
 * of their statements matters. Expected error texts are compared word for word, which means that
 * rewording a message in the code under test requires a change here too.
 */
#include "capture/input.h"

#include <gtest/gtest.h>

#include "capture/device_fake.h"

namespace {

using namespace vantorell_capture;
using device::FakeDevice;
using device::FakeHost;
using device::SampleFormat;
using device::SupportedConfig;

// Takes the channel count first, unlike SupportedConfig, whose initializer begins with the two
// rates.
SupportedConfig cfg(std::uint16_t channels, SampleFormat format, std::uint32_t min_rate, std::uint32_t max_rate) {
    return SupportedConfig{min_rate, max_rate, channels, format, 0, 0};
}

// Without explicit configurations the device gets one stereo float configuration from 44100 to
// 48000 Hz, enough for tests that are not about formats.
FakeDevice dev(std::string uid, std::string name, std::vector<SupportedConfig> configs = {cfg(2, SampleFormat::F32, 44100, 48000)}) {
    FakeDevice d;
    d.uid = std::move(uid);
    d.name = std::move(name);
    d.configs = std::move(configs);
    return d;
}

// Two names share the text xone:43c once case is ignored, which provides the ambiguous query.
// Later tests address these devices by index, so the order must hold: the built-in microphone is 1
// and the headphones, which have no input, are 2.
void studio(FakeHost& host) {
    host.devices_list = {dev("usb-mixer", "Xone:43C USB"), dev("built-in", "Built-in Microphone",
                                                                  {cfg(1, SampleFormat::I16, 44100, 48000)}),
                         dev("headphones", "Headphones"), dev("usb-mixer-2", "XONE:43C Booth")};
    host.devices_list[2].input = false;
    host.default_uid = "built-in";
}

TEST(SelectDevice, QueriesTable) {
    struct Case {
        const char* what;
        std::optional<std::string> query;
        std::string uid;   // expected device, or empty when an error is expected
        std::string error; // expected error text
    };
    // The partial id fake:usb would be a prefix of two real ids, yet it must find nothing, since
    // ids match only as a whole while names match by any part. The messages quote the query
    // trimmed but in its original case, as the Headphones row shows.
    const Case cases[] = {
        {"no query is the default", std::nullopt, "built-in", ""},
        {"spaces only are the default", std::string("   \t "), "built-in", ""},
        {"part of one name", std::string("microphone"), "built-in", ""},
        {"part of one name after trimming", std::string("  booth "), "usb-mixer-2", ""},
        {"part of two names", std::string("xone"), "",
         "\"xone\" matches more than one input: Xone:43C USB, XONE:43C Booth"},
        {"whole id ignoring case", std::string("FAKE:USB-MIXER"), "usb-mixer", ""},
        {"part of an id matches nothing", std::string("fake:usb"), "",
         "no input device matches \"fake:usb\". Run `vantorell devices`."},
        {"a device without input is never chosen", std::string("Headphones"), "",
         "no input device matches \"Headphones\". Run `vantorell devices`."},
    };
    for (const Case& c : cases) {
        FakeHost host;
        studio(host);
        auto chosen = select_device(host, c.query);
        // An empty error text marks a row that must succeed; otherwise uid is left empty and
        // unused.
        if (c.error.empty()) {
            ASSERT_TRUE(chosen.has_value()) << c.what << ": " << chosen.error().text();
            EXPECT_EQ(chosen->key, c.uid) << c.what;
        } else {
            ASSERT_FALSE(chosen.has_value()) << c.what;
            EXPECT_EQ(chosen.error().text(), c.error) << c.what;
        }
    }
}

TEST(SelectDevice, NoDefaultInputAndFailedEnumeration) {
    FakeHost host;
        studio(host);
    // A blank query goes straight to the default device, so removing the default is enough to
    // reach this message even though other inputs are still listed.
    host.default_uid.reset();
    EXPECT_EQ(select_device(host, std::string(" ")).error().text(), "no input device is available");
    host.enumeration_fails = true;
    auto failed = select_device(host, std::string("mixer"));
    ASSERT_FALSE(failed);
    // The alternative is checked rather than the text: a failed enumeration must arrive as a
    // device error, not as the sentence used when nothing matches.
    EXPECT_NE(failed.error().get<CaptureError::Device>(), nullptr);
}

TEST(SelectDevice, DeviceWithoutConfigurationsOrIdentityStillMatchesByName) {
    FakeHost host;
        studio(host);
    // Index 1 is the built-in microphone. Selection never reads configurations, and a failed
    // identity only rules out matching by id, so the name alone must still find it.
    host.devices_list[1].configs.clear();
    host.devices_list[1].identity_fails = true;
    auto chosen = select_device(host, std::string("built-in mic"));
    ASSERT_TRUE(chosen) << chosen.error().text();
    EXPECT_EQ(chosen->key, "built-in");
}

TEST(ChooseConfig, RankingTable) {
    struct Case {
        const char* what;
        std::vector<SupportedConfig> configs;
        std::uint32_t rate;
        std::uint16_t need;
        device::StreamConfig expected;
    };
    // Each row isolates one ranking step. In the second row 96000 lies inside the i24 range, yet
    // f32 wins because format is compared before rate, and the rate then drops to 48000. In the
    // third row the distances from 48000 are 32000, 40200 and 3900, so the last range wins and its
    // upper limit, 44100, is used.
    const Case cases[] = {
        {"channels come before format",
         {cfg(2, SampleFormat::F32, 44100, 48000), cfg(8, SampleFormat::I16, 44100, 48000)}, 48000, 2,
         {8, 48000, SampleFormat::I16}},
        {"format comes before rate, rate is clamped",
         {cfg(2, SampleFormat::I24, 44100, 192000), cfg(2, SampleFormat::F32, 44100, 48000)}, 96000, 2,
         {2, 48000, SampleFormat::F32}},
        {"nearest rate range among equals",
         {cfg(2, SampleFormat::F32, 8000, 16000), cfg(2, SampleFormat::F32, 88200, 96000),
          cfg(2, SampleFormat::F32, 32000, 44100)}, 48000, 2, {2, 44100, SampleFormat::F32}},
        {"rate below the range takes the minimum", {cfg(2, SampleFormat::I32, 88200, 192000)}, 48000, 2,
         {2, 88200, SampleFormat::I32}},
        {"i24 and i32 rank alike, device order kept",
         {cfg(2, SampleFormat::I32, 48000, 48000), cfg(2, SampleFormat::I24, 48000, 48000)}, 48000, 2,
         {2, 48000, SampleFormat::I32}},
        {"i16 beats u8", {cfg(2, SampleFormat::U8, 48000, 48000), cfg(2, SampleFormat::I16, 48000, 48000)}, 48000, 2,
         {2, 48000, SampleFormat::I16}},
        {"mono serves pair 1", {cfg(1, SampleFormat::I16, 48000, 48000)}, 48000, 2, {1, 48000, SampleFormat::I16}},
        {"mono serves one channel", {cfg(1, SampleFormat::F32, 44100, 44100)}, 48000, 1, {1, 44100, SampleFormat::F32}},
        {"six channels for pair 2",
         {cfg(1, SampleFormat::F32, 48000, 48000), cfg(6, SampleFormat::I16, 48000, 48000)}, 48000, 4,
         {6, 48000, SampleFormat::I16}},
    };
    for (const Case& c : cases) {
        FakeHost host;
        host.devices_list = {dev("d", "Device", c.configs)};
        // The device is built from host and key directly, without selection; the key must equal
        // the uid given to the fake device.
        auto chosen = choose_config(host, device::Device{"fake", "d"}, c.rate, c.need);
        ASSERT_TRUE(chosen) << c.what << ": " << chosen.error().text();
        EXPECT_EQ(*chosen, c.expected) << c.what;
    }
}

TEST(ChooseConfig, TooFewChannelsAndUnreadableConfigurations) {
    FakeHost host;
    host.devices_list = {dev("mono", "Mic", {cfg(1, SampleFormat::F32, 48000, 48000)}), dev("stereo", "Line")};
    // Mono stands in for a pair only when fewer than three channels are wanted, so asking for four
    // rejects the mono device just as it rejects the stereo one.
    EXPECT_EQ(choose_config(host, {"fake", "mono"}, 48000, 4).error().text(), "this input does not have 4 channels");
    EXPECT_EQ(choose_config(host, {"fake", "stereo"}, 48000, 4).error().text(), "this input does not have 4 channels");
    host.devices_list[1].configs_fail = true;
    // Two channels would suit this device, so the failure can only come from reading its
    // configurations, and the device layer's text must come through unchanged.
    auto failed = choose_config(host, {"fake", "stereo"}, 48000, 2);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().text(), "could not read the configurations");
}

TEST(ListInputDevices, EntriesFromTheConfigurations) {
    FakeHost host;
    host.devices_list = {
        dev("a", "Interface", {cfg(2, SampleFormat::I16, 44100, 48000), cfg(8, SampleFormat::I16, 8000, 96000),
                               cfg(2, SampleFormat::F32, 44100, 192000)}),
        dev("b", "Twenty-four", {cfg(2, SampleFormat::I24, 48000, 48000)}),
        dev("c", "Empty", {}),
        dev("d", "Output only"),
        dev("e", "Unreadable"),
    };
    host.devices_list[3].input = false;
    host.devices_list[4].configs_fail = true;
    host.default_uid = "b";
    auto list = list_input_devices(host);
    ASSERT_TRUE(list) << list.error().text();
    // Only a and b remain: c has no configurations, d has no input and those of e cannot be read.
    // The size is asserted before the entries are indexed.
    ASSERT_EQ(list->size(), 2u);
    const DeviceInfo& a = (*list)[0];
    EXPECT_EQ(a.name, "Interface");
    EXPECT_EQ(a.id, "fake:a");
    // The values come from different configurations: f32 and 192000 from the third, 8000 and the 8
    // channels from the second.
    EXPECT_EQ(a.format, "f32");
    EXPECT_EQ(a.min_rate, 8000u);
    EXPECT_EQ(a.max_rate, 192000u);
    EXPECT_EQ(a.channels, 8);
    EXPECT_FALSE(a.is_default);
    const DeviceInfo& b = (*list)[1];
    // With no float configuration the format of the first one is reported.
    EXPECT_EQ(b.format, "i24");
    EXPECT_EQ(b.min_rate, 48000u);
    EXPECT_EQ(b.max_rate, 48000u);
    EXPECT_TRUE(b.is_default);
}

TEST(ListInputDevices, FailuresTable) {
    FakeHost host;
    host.devices_list = {dev("a", "A"), dev("b", "B")};
    host.default_uid = "a";
    // One failure is absorbed because the name is requested a second time; the next step sets two
    // failures, which use up both attempts.
    host.devices_list[0].description_failures = 1; // the second request succeeds
    auto list = list_input_devices(host);
    ASSERT_TRUE(list);
    EXPECT_EQ((*list)[0].name, "A");

    host.devices_list[0].description_failures = 2; // no name at all: listed without one
    list = list_input_devices(host);
    ASSERT_TRUE(list);
    EXPECT_EQ((*list)[0].name, "");

    host.default_uid.reset(); // no default: nothing is marked
    list = list_input_devices(host);
    ASSERT_TRUE(list);
    EXPECT_FALSE((*list)[0].is_default || (*list)[1].is_default);

    host.devices_list[1].identity_fails = true; // a listed device without identity ends the listing
    // The first device is still intact, but no partial list is returned.
    EXPECT_FALSE(list_input_devices(host));

    // The identity failure is still set, so the text below also shows that enumeration is checked
    // before any single device is examined.
    host.enumeration_fails = true;
    EXPECT_EQ(list_input_devices(host).error().text(), "the audio host is unavailable");
}

} // namespace
