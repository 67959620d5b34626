#include "capture/record.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "capture/cue.h"
#include "capture/device_fake.h"
#include "capture/pulse_testing.h"
#include "capture/record_testing.h"
#include "base/text.h"
#include "testing/helper.h"
#include "testing/testing.h"

namespace {

using namespace vantorell_capture;
using device::FakeDevice;
using device::FakeHost;
using device::FakeStep;
using device::SampleFormat;
using device::SupportedConfig;
using std::chrono::milliseconds;
using vantorell_capture::virtual_devices::PulseServer;
using vantorell_testing::quote;
using vantorell_testing::shell;
using vantorell_testing::TempDir;
using vantorell_testing::wait_until;

StopFlag flag(bool value = false) { return std::make_shared<std::atomic<bool>>(value); }

void one_device(FakeHost& host, std::uint16_t channels, SampleFormat format) {
    FakeDevice d;
    d.uid = "mixer";
    d.name = "Test Mixer";
    d.configs = {SupportedConfig{48000, 48000, channels, format, 0, 0}};
    host.devices_list = {d};
    host.default_uid = "mixer";
}

// What the status callback saw, collected across threads.
struct Statuses {
    std::mutex mutex;
    std::vector<std::tuple<std::uint64_t, float, float>> calls;
    StatusCallback callback() {
        return [this](std::uint64_t ms, float peak, float rms) {
            std::lock_guard lock(mutex);
            calls.emplace_back(ms, peak, rms);
        };
    }
    float loudest() {
        std::lock_guard lock(mutex);
        float best = -1000.0f;
        for (const auto& [ms, peak, rms] : calls) best = std::max(best, peak);
        return best;
    }
};

// `sox --i` of one field ("-r", "-c", "-b", "-s").
std::string info(const std::filesystem::path& file, const char* field) {
    auto result = shell(fmt::format("sox --i {} {}", field, quote(file.string())));
    while (!result.out.empty() && (result.out.back() == '\n' || result.out.back() == ' ')) result.out.pop_back();
    return result.out;
}

// Peak level of each channel in dBFS as sox measures it.
std::vector<double> channel_peaks_db(const std::filesystem::path& file) {
    const auto result = shell(fmt::format("sox {} -n stats 2>&1 | grep '^Pk lev dB'", quote(file.string())));
    std::vector<double> out;
    std::istringstream words(result.out.substr(std::min<std::size_t>(result.out.size(), 9)));
    std::string word;
    while (words >> word) out.push_back(word == "-inf" ? -1000.0 : std::stod(word));
    return out; // overall first, then one per channel (only overall for mono)
}

std::vector<std::int16_t> frames16(std::size_t frames, std::uint16_t channels, std::function<std::int16_t(std::size_t, std::size_t)> value) {
    std::vector<std::int16_t> out(frames * channels);
    for (std::size_t f = 0; f < frames; ++f)
        for (std::size_t c = 0; c < channels; ++c) out[f * channels + c] = value(f, c);
    return out;
}

TEST(RecordUntil, ChecksBeforeAnythingOpensTable) {
    struct Case {
        const char* what;
        std::uint16_t pair;
        std::uint16_t channels;
        std::string file;
        std::string error;
    };
    const Case cases[] = {
        {"pair 0", 0, 2, "take.wav", "pair is 1-based: pair 1 is the first stereo input"},
        {"pair 2 on a stereo device", 2, 2, "take.wav", "this input does not have 4 channels"},
        {"pair 3 on a five-channel device", 3, 5, "take.wav", "this input does not have 6 channels"},
        {"an mp3 take", 1, 2, "take.mp3", "MP3 is encoded from the leveled file"},
        {"no known extension", 1, 2, "take.ogg", "use a .wav, .aiff, .aif, or .flac name"},
    };
    for (const Case& c : cases) {
        TempDir dir;
        FakeHost host;
        one_device(host, c.channels, SampleFormat::F32);
        RecordOptions options;
        options.path = dir / c.file;
        options.pair = c.pair;
        auto result = record_until(host, options, flag(), nullptr);
        ASSERT_FALSE(result) << c.what;
        EXPECT_NE(result.error().text().find(c.error), std::string::npos) << c.what << ": " << result.error().text();
        EXPECT_FALSE(std::filesystem::exists(options.path)) << c.what;
        EXPECT_EQ(host.live_streams(), 0);
    }
}

TEST(RecordUntil, AnExistingTakeIsNeverWrittenOver) {
    TempDir dir;
    FakeHost host;
    one_device(host, 2, SampleFormat::F32);
    const std::string earlier = "RIFF an earlier live set";
    for (const bool link : {false, true}) {
        SCOPED_TRACE(link);
        RecordOptions options;
        options.path = dir / (link ? "link.wav" : "take.wav");
        vantorell_testing::write_file(dir / "take.wav", earlier);
        if (link) std::filesystem::create_symlink(dir / "take.wav", options.path);
        auto result = record_until(host, options, flag(), nullptr);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().text(), options.path.string() + " already exists; choose another name");
        EXPECT_EQ(vantorell_testing::read_file(dir / "take.wav"), earlier);
        EXPECT_EQ(host.live_streams(), 0);
    }
}

// A host that makes a file at the take's path while its configurations are read: another
// program taking the name between record_until's first look and the take's start.
class Interloper final : public device::Host {
public:
    Interloper(FakeHost& host, std::filesystem::path path) : host_(host), path_(std::move(path)) {}

    std::expected<std::vector<device::Device>, device::DeviceError> devices() override { return host_.devices(); }
    std::expected<device::Device, device::DeviceError> default_input() override { return host_.default_input(); }
    bool has_input(const device::Device& d) override { return host_.has_input(d); }
    std::expected<std::vector<SupportedConfig>, device::DeviceError> input_configs(const device::Device& d) override {
        vantorell_testing::write_file(path_, "made meanwhile");
        return host_.input_configs(d);
    }
    std::expected<device::Identity, device::DeviceError> identity(const device::Device& d) override {
        return host_.identity(d);
    }
    std::expected<std::string, device::DeviceError> description(const device::Device& d) override {
        return host_.description(d);
    }
    std::expected<std::unique_ptr<device::InputStream>, device::DeviceError> build_input_stream(
        const device::Device& d, const device::StreamConfig& config, device::InputCallback on_data,
        device::ErrorCallback on_error) override {
        return host_.build_input_stream(d, config, std::move(on_data), std::move(on_error));
    }
    std::expected<device::Device, device::DeviceError> default_output() override { return host_.default_output(); }
    bool has_output(const device::Device& d) override { return host_.has_output(d); }
    std::expected<std::vector<SupportedConfig>, device::DeviceError> output_configs(const device::Device& d) override {
        return host_.output_configs(d);
    }
    std::expected<std::unique_ptr<device::OutputStream>, device::DeviceError> build_output_stream(
        const device::Device& d, const device::StreamConfig& config, device::RenderCallback on_render,
        device::ErrorCallback on_error) override {
        return host_.build_output_stream(d, config, std::move(on_render), std::move(on_error));
    }

private:
    FakeHost& host_;
    std::filesystem::path path_;
};

TEST(RecordUntil, AFileMadeAfterTheFirstLookIsNotTruncated) {
    TempDir dir;
    FakeHost fake;
    one_device(fake, 2, SampleFormat::F32);
    RecordOptions options;
    options.path = dir / "take.wav";
    Interloper host(fake, options.path);
    auto result = record_until(host, options, flag(), nullptr);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text(), options.path.string() + " already exists; choose another name");
    EXPECT_EQ(vantorell_testing::read_file(options.path), "made meanwhile");
    EXPECT_EQ(fake.live_streams(), 0);
}

// The error paths after the file exists: the writer finishes the empty file and has ended
// before record_until returns (a writer left running would end the program).
TEST(RecordUntil, StreamFailuresLeaveAFinishedEmptyFile) {
    struct Case {
        const char* what;
        SampleFormat format;
        bool build_fails, play_fails;
        std::string error;
    };
    const Case cases[] = {
        {"unsigned 8-bit", SampleFormat::U8, false, false, "Test Mixer uses sample format u8, which Vantorell does not record"},
        {"64-bit integers", SampleFormat::I64, false, false, "Test Mixer uses sample format i64, which Vantorell does not record"},
        {"build fails", SampleFormat::F32, true, false, "the device does not support the requested stream configuration"},
        {"start fails", SampleFormat::I16, false, true, "the fake stream refused to start"},
    };
    for (const Case& c : cases) {
        TempDir dir;
        FakeHost host;
        one_device(host, 2, c.format);
        host.devices_list[0].build_fails = c.build_fails;
        host.devices_list[0].play_fails = c.play_fails;
        RecordOptions options;
        options.path = dir / "take.wav";
        auto result = record_until(host, options, flag(), nullptr);
        ASSERT_FALSE(result) << c.what;
        EXPECT_EQ(result.error().text(), c.error) << c.what;
        EXPECT_EQ(info(options.path, "-s"), "0") << c.what; // a valid WAV with no samples
        EXPECT_EQ(info(options.path, "-b"), "24") << c.what;
        EXPECT_EQ(host.live_streams(), 0) << c.what;
    }
}

TEST(RecordUntil, StopFlagAlreadySetEndsAtOnceWithoutStatus) {
    TempDir dir;
    FakeHost host;
    one_device(host, 2, SampleFormat::F32);
    Statuses statuses;
    RecordOptions options;
    options.path = dir / "take.flac";
    auto stop = flag(true);
    auto stats = record_until(host, options, stop, statuses.callback());
    ASSERT_TRUE(stats) << stats.error().text();
    EXPECT_TRUE(statuses.calls.empty());
    EXPECT_EQ(stats->channels, 2);
    EXPECT_EQ(stats->device, "Test Mixer");
    EXPECT_EQ(shell("flac -t -s " + quote(options.path.string())).exit_code, 0);

    options.max_seconds = 0;
    options.path = dir / "second.flac";  // the first take is never written over
    stats = record_until(host, options, flag(), statuses.callback());
    ASSERT_TRUE(stats);
    EXPECT_TRUE(statuses.calls.empty());
}

TEST(RecordUntil, PairOfAnInterfaceGoesToTheFileAndMeters) {
    TempDir dir;
    FakeHost host;
    one_device(host, 6, SampleFormat::I16);
    // Channel c of every frame holds (c + 1) * 1000, so each channel is recognisable; channel 3
    // (0-based 2) is negative.
    const auto block = frames16(480, 6, [](std::size_t, std::size_t c) {
        return static_cast<std::int16_t>(c == 2 ? -3000 : (static_cast<int>(c) + 1) * 1000);
    });
    host.script = {FakeStep::block(block, milliseconds(5))};
    host.repeat_last = true;
    RecordOptions options;
    options.path = dir / "take.wav";
    options.pair = 2;
    options.max_seconds = 1;
    Statuses statuses;
    auto stats = record_until(host, options, flag(), statuses.callback());
    ASSERT_TRUE(stats) << stats.error().text();
    EXPECT_EQ(stats->channels, 2);
    EXPECT_EQ(stats->rate, 48000u);
    EXPECT_EQ(stats->dropped, 0u);
    EXPECT_GT(stats->frames, 0u);
    EXPECT_EQ(stats->frames % 480, 0u);
    EXPECT_NEAR(stats->peak_db, 20 * std::log10(4000.0 / 32768.0), 0.01);
    EXPECT_EQ(info(options.path, "-c"), "2");
    EXPECT_EQ(info(options.path, "-s"), std::to_string(stats->frames));
    const auto peaks = channel_peaks_db(options.path);
    ASSERT_EQ(peaks.size(), 3u);
    EXPECT_NEAR(peaks[1], 20 * std::log10(3000.0 / 32768.0), 0.01); // input channel 3
    EXPECT_NEAR(peaks[2], 20 * std::log10(4000.0 / 32768.0), 0.01); // input channel 4
    EXPECT_FALSE(statuses.calls.empty());

    // The last block's meters: every input channel, silence past the sixth.
    auto& table = cue::channel_peaks();
    for (std::size_t c = 0; c < 6; ++c) EXPECT_NEAR(table[c].load(), (c == 2 ? 3000.0f : (c + 1) * 1000.0f) / 32768.0f, 1e-6f) << c;
    for (std::size_t c = 6; c < cue::METERED_CHANNELS; ++c) EXPECT_EQ(table[c].load(), 0.0f) << c;
    EXPECT_NEAR(cue::LEFT.load(), 3000.0f / 32768.0f, 1e-6f);
    EXPECT_NEAR(cue::RIGHT.load(), 4000.0f / 32768.0f, 1e-6f);
}

TEST(RecordUntil, MonoInputGivesAMonoFileAndEqualSides) {
    TempDir dir;
    FakeHost host;
    one_device(host, 1, SampleFormat::F32);
    host.script = {FakeStep::block(std::vector<float>(256, 0.25f), milliseconds(5))};
    host.repeat_last = true;
    RecordOptions options;
    options.path = dir / "take.aiff";
    options.max_seconds = 1;
    auto stats = record_until(host, options, flag(), nullptr);
    ASSERT_TRUE(stats) << stats.error().text();
    EXPECT_EQ(stats->channels, 1);
    EXPECT_EQ(info(options.path, "-c"), "1");
    EXPECT_EQ(cue::LEFT.load(), 0.25f);
    EXPECT_EQ(cue::RIGHT.load(), 0.25f);
}

// A single loud block between quiet ones, far shorter than the 50 ms between two status calls:
// the status must still show it, since the desktop counts a take as clipped from it.
TEST(RecordUntil, StatusHoldsThePeakOfShortClips) {
    TempDir dir;
    FakeHost host;
    one_device(host, 2, SampleFormat::F32);
    const std::vector<float> quiet(64, 0.01f);
    std::vector<float> loud(64, 0.01f);
    loud[17] = -1.0f;
    for (int i = 0; i < 120; ++i) host.script.push_back(FakeStep::block(quiet, milliseconds(1)));
    host.script.push_back(FakeStep::block(loud, milliseconds(1)));
    host.script.push_back(FakeStep::block(quiet, milliseconds(1)));
    host.repeat_last = true;
    RecordOptions options;
    options.path = dir / "take.wav";
    options.max_seconds = 1;
    Statuses statuses;
    auto stats = record_until(host, options, flag(), statuses.callback());
    ASSERT_TRUE(stats) << stats.error().text();
    EXPECT_EQ(stats->peak_db, 0.0f);
    EXPECT_EQ(statuses.loudest(), 0.0f);
}

TEST(RecordUntil, ShortBlocksAndNanSamplesLeaveNoPeak) {
    TempDir dir;
    FakeHost host;
    one_device(host, 4, SampleFormat::F32);
    const float nan = std::nanf("");
    host.script = {FakeStep::block(std::vector<float>{nan, nan, nan, nan, 0.5f, 0.5f, 0.5f, 0.5f}),
                   FakeStep::block(std::vector<float>{0.9f, 0.9f, 0.9f}, milliseconds(2))};
    host.repeat_last = true;
    RecordOptions options;
    options.path = dir / "take.wav";
    options.max_seconds = 1;
    auto stats = record_until(host, options, flag(), nullptr);
    ASSERT_TRUE(stats);
    EXPECT_NEAR(stats->peak_db, -6.0206f, 0.001f); // the NaN frame and the partial frames count for nothing
    EXPECT_EQ(stats->frames, 2u);
    EXPECT_EQ(cue::LEFT.load(), 0.0f);
    EXPECT_EQ(cue::channel_peaks()[0].load(), 0.0f);
}

TEST(RecordUntil, StreamErrorsAreWarningsAndTheTakeGoesOn) {
    TempDir dir;
    FakeHost host;
    one_device(host, 2, SampleFormat::F32);
    host.script = {FakeStep::block(std::vector<float>(128, 0.1f)), FakeStep::stream_error("device disconnected"),
                   FakeStep::block(std::vector<float>(128, 0.1f), milliseconds(5))};
    RecordOptions options;
    options.path = dir / "take.wav";
    options.max_seconds = 1;
    ::testing::internal::CaptureStderr();
    std::vector<std::string> warnings;
    auto stats = record_until(host, options, flag(), nullptr,
                              [&](const device::DeviceError& warning) { warnings.push_back(warning.text()); });
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(stats);
    EXPECT_EQ(stats->frames, 128u);
    // Handed to the caller on the recording thread, never written by the component itself.
    EXPECT_EQ(warnings, std::vector<std::string>{"device disconnected"});
    EXPECT_EQ(err, "");
}

// A disk that fills up: the take runs until it is stopped and then returns the write error.
// A full disk ends the take at once, long before its limit, with the writer's error.
TEST(RecordUntil, WriteFailureEndsTheTakeAtOnce) {
    if (!std::filesystem::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
    TempDir dir;
    FakeHost host;
    one_device(host, 2, SampleFormat::F32);
    host.script = {FakeStep::block(std::vector<float>(20000, 0.1f), milliseconds(2))};
    host.repeat_last = true;
    const auto path = dir / "full.wav";
    std::filesystem::create_symlink("/dev/full", path);
    RecordOptions options;
    options.path = path;
    options.max_seconds = 600;
    Statuses statuses;
    auto result = record_until(host, options, flag(), statuses.callback());
    ASSERT_FALSE(result);
    EXPECT_NE(result.error().text().find("could not write"), std::string::npos) << result.error().text();
    std::lock_guard lock(statuses.mutex);
    if (!statuses.calls.empty()) {
        EXPECT_LT(std::get<0>(statuses.calls.back()), 300'000u);
    }
}

// A WAV or AIFF take that reaches what its header can state (4 GB, lowered here) goes on in the
// next free name: every sample is in one of the files, in order, each file's header states
// exactly its own samples, and a name already taken is passed over. FLAC has no such limit.
TEST(RecordUntil, AFullFileGoesOnInTheNextFreeName) {
    struct Case {
        const char* name;
        std::vector<const char*> files; // expected, in order
    };
    const Case cases[] = {
        {"take.wav", {"take.wav", "take-3.wav", "take-4.wav"}},
        {"take.aiff", {"take.aiff", "take-3.aiff", "take-4.aiff"}},
        {"take.flac", {"take.flac"}},
    };
    constexpr std::size_t limit = 10000, block_frames = 500, blocks = 50; // 2.5 files
    vantorell_capture::testing::LoweredFileLimit lowered(limit);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        FakeHost host;
        one_device(host, 2, SampleFormat::F32);
        // Frame k holds k on the left and -k on the right, in steps of one 24-bit level.
        for (std::size_t b = 0; b < blocks; ++b) {
            std::vector<float> block(block_frames * 2);
            for (std::size_t i = 0; i < block_frames; ++i) {
                const auto k = static_cast<float>(b * block_frames + i);
                block[2 * i] = k / 8388607.0f;
                block[2 * i + 1] = -k / 8388607.0f;
            }
            host.script.push_back(FakeStep::block(block, milliseconds(1)));
        }
        const std::filesystem::path taken = dir / (std::string("take-2") + std::filesystem::path(c.name).extension().string());
        vantorell_testing::write_file(taken, "an earlier set");

        RecordOptions options;
        options.path = dir / c.name;
        auto stop = flag();
        std::thread stopper([&] {
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            while (host.delivered() < blocks * block_frames * 2 && std::chrono::steady_clock::now() < deadline) {
                std::this_thread::sleep_for(milliseconds(10));
            }
            stop->store(true);
        });
        std::vector<std::string> notes;
        auto stats = record_until(host, options, stop, nullptr, nullptr,
                                  [&](const std::filesystem::path& full, const std::filesystem::path& next) {
                                      notes.push_back(next_file_note(full, next));
                                  });
        stopper.join();
        ASSERT_TRUE(stats) << stats.error().text();
        EXPECT_EQ(stats->dropped, 0u);
        EXPECT_EQ(stats->frames, blocks * block_frames);
        EXPECT_EQ(stats->path, options.path);
        std::vector<std::filesystem::path> expected;
        for (const char* name : c.files) expected.push_back(dir / name);
        EXPECT_EQ(stats->files, expected);
        EXPECT_EQ(notes.size(), expected.size() - 1);
        if (expected.size() > 1) {
            const bool aiff = std::string(c.name).ends_with(".aiff");
            EXPECT_EQ(notes[0], fmt::format("{} reached the 4 GB {} file can hold; the take goes on in {}",
                                            expected[0].string(), aiff ? "an AIFF" : "a WAV", expected[1].string()));
            EXPECT_EQ(files_text(*stats), fmt::format("{} + {} + {}", expected[0].string(), c.files[1], c.files[2]));
        }
        EXPECT_EQ(vantorell_testing::read_file(taken), "an earlier set");

        // Each header states its own frames (sox reads them from the header), and the files
        // joined hold every frame once, in order.
        std::string joined;
        for (std::size_t i = 0; i < expected.size(); ++i) {
            const std::size_t frames = expected.size() == 1 ? blocks * block_frames
                                       : i + 1 < expected.size() ? limit
                                                                 : blocks * block_frames - limit * i;
            // FLAC fills its last block of 4096 frames with silence.
            const std::size_t stated = std::string(c.name).ends_with(".flac") ? (frames + 4095) / 4096 * 4096 : frames;
            EXPECT_EQ(info(expected[i], "-s"), std::to_string(stated)) << expected[i];
            EXPECT_EQ(info(expected[i], "-c"), "2") << expected[i];
            if (!std::string(c.name).ends_with(".flac")) {
                const std::size_t header = std::string(c.name).ends_with(".wav") ? 68 : 54;
                EXPECT_EQ(std::filesystem::file_size(expected[i]), header + frames * 6) << expected[i];
            }
            joined += " " + quote(expected[i].string());
        }
        const auto decoded = shell(fmt::format("sox{} -t s32 -", joined));
        ASSERT_GE(decoded.out.size(), blocks * block_frames * 2 * 4);
        std::vector<std::int32_t> samples(decoded.out.size() / 4);
        std::memcpy(samples.data(), decoded.out.data(), decoded.out.size());
        for (std::size_t k = 0; k < blocks * block_frames; ++k) {
            ASSERT_EQ(samples[2 * k] / 256, static_cast<std::int32_t>(k)) << "frame " << k;
            ASSERT_EQ(samples[2 * k + 1] / 256, -static_cast<std::int32_t>(k)) << "frame " << k;
        }
    }
}

// Blocks arrive far faster than a device would deliver them, so the ring overflows: every sample
// delivered is either in the file or counted as dropped, never both and never lost. Also run
// under ThreadSanitizer.
TEST(RecordStress, EverySampleIsWrittenOrCountedAsDropped) {
    TempDir dir;
    FakeHost host;
    one_device(host, 2, SampleFormat::F32);
    std::vector<float> block(1024);
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<float>(i % 200) / 200.0f;
    host.script.assign(3000, FakeStep::block(block));
    RecordOptions options;
    options.path = dir / "take.wav";
    // Stop once the whole script has been delivered, however slow the machine (or the sanitizer).
    auto stop = flag();
    std::thread stopper([&] {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (host.delivered() < 3000u * 1024u && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(milliseconds(10));
        }
        stop->store(true);
    });
    auto stats = record_until(host, options, stop, nullptr);
    stopper.join();
    ASSERT_TRUE(stats) << stats.error().text();
    EXPECT_EQ(host.delivered(), 3000u * 1024u);
    EXPECT_EQ(stats->frames * 2 + stats->dropped, host.delivered());
    EXPECT_EQ(stats->dropped % 2, 0u); // whole frames only
    EXPECT_EQ(info(options.path, "-s"), std::to_string(stats->frames));
}

// A device that goes away ends the take by itself: every block it gave is in the whole file,
// and the take says where it stopped.
TEST(RecordLost, TheTakeEndsWhereTheDeviceWent) {
    for (const device::Loss why : {device::Loss::Gone, device::Loss::Moved}) {
        TempDir dir;
        FakeHost host;
        one_device(host, 2, SampleFormat::F32);
        for (int i = 0; i < 20; ++i) host.script.push_back(FakeStep::block(std::vector<float>(4800, 0.25f), milliseconds(5)));
        host.script.push_back(FakeStep::lose(why));
        RecordOptions options;
        options.path = dir / "take.wav";
        auto stop = flag();
        auto stats = record_until(host, options, stop, nullptr);
        ASSERT_TRUE(stats) << stats.error().text();
        EXPECT_TRUE(stop->load());
        EXPECT_EQ(stats->frames, 20u * 2400u);
        ASSERT_TRUE(stats->lost);
        EXPECT_EQ(stats->lost->why, why);
        EXPECT_EQ(stats->lost->at_ms, 1000u);
        EXPECT_EQ(info(options.path, "-s"), "48000");
        EXPECT_EQ(lost_note(*stats), why == device::Loss::Gone
                                         ? "Test Mixer went away at 00:00:01; the take stops there"
                                         : "the sound server moved the recording off Test Mixer at 00:00:01; the take stops there");
    }
    // A take that was stopped says nothing of the kind.
    EXPECT_EQ(lost_note(RecordStats{}), std::nullopt);
}

// A device that stops delivering while its stream runs on: the take waits for it with its clock
// where the file is, says so once, and says again when the device sends again and how long it
// sent nothing; the take goes on.
TEST(RecordSilentDevice, TheTakeWaitsAndSaysSo) {
    TempDir dir;
    FakeHost host;
    one_device(host, 2, SampleFormat::F32);
    const milliseconds silence = SILENT_DEVICE_AFTER + milliseconds(700);
    host.script = {FakeStep::block(std::vector<float>(96000, 0.25f), milliseconds(10)), // one second at once
                   FakeStep::block(std::vector<float>(960, 0.25f), silence),
                   FakeStep::block(std::vector<float>(960, 0.25f), milliseconds(10))};
    host.repeat_last = true;
    RecordOptions options;
    options.path = dir / "take.wav";
    auto stop = flag();
    std::mutex mutex;
    std::vector<std::uint64_t> clocks;                          // every status, in order
    std::vector<std::pair<std::string, std::uint64_t>> warnings; // with the clock as it was told
    // Ended by the second warning; a deadline only ends a take that never tells.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    auto stats = record_until(
        host, options, stop,
        [&](std::uint64_t ms, float, float) {
            std::lock_guard lock(mutex);
            clocks.push_back(ms);
            if (std::chrono::steady_clock::now() > deadline) stop->store(true);
        },
        [&](const device::DeviceError& warning) {
            std::lock_guard lock(mutex);
            warnings.emplace_back(warning.text(), clocks.empty() ? 0 : clocks.back());
            if (warnings.size() == 2) stop->store(true);
        });
    ASSERT_TRUE(stats) << stats.error().text();
    EXPECT_FALSE(stats->lost);
    ASSERT_EQ(warnings.size(), 2u);
    EXPECT_EQ(warnings[0].first, "Test Mixer has sent nothing since 00:00:01; the take waits for it");
    EXPECT_EQ(warnings[0].second, 1010u); // the clock waited where the file is
    const std::string& again = warnings[1].first;
    const std::string prefix = "Test Mixer sends again after ";
    const std::string suffix = " s; the take goes on from 00:00:01";
    ASSERT_TRUE(again.starts_with(prefix) && again.ends_with(suffix)) << again;
    EXPECT_GE(std::stoi(again.substr(prefix.size(), again.size() - prefix.size() - suffix.size())), 4);
    EXPECT_GT(warnings[1].second, 1010u);
    // The clock never ran ahead of the file nor back.
    EXPECT_TRUE(std::is_sorted(clocks.begin(), clocks.end()));
    EXPECT_LE(clocks.back(), stats->frames * 1000 / 48000);
    EXPECT_EQ(info(options.path, "-s"), std::to_string(stats->frames));
}

// --- against real virtual devices -------------------------------------------------------------

class RecordVirtual : public vantorell_capture::virtual_devices::PulseSuite {};

TEST_F(RecordVirtual, PairTwoOfTheSixChannelMonitor) {
    TempDir dir;
    auto player = PulseServer::start_playing("six_bus", 6, "synth 60 sine 1000 vol 0.5 remix 0 0 1 1v0.5 0 0");
    RecordOptions options;
    options.path = dir / "six.wav";
    options.device = "pulse:MONITOR OF SIX_BUS";
    options.pair = 2;
    options.max_seconds = 3;
    auto stats = record_until(options, flag(), nullptr);
    player.stop();
    ASSERT_TRUE(stats) << stats.error().text();
    EXPECT_EQ(stats->device, "Monitor of Six_Bus");
    EXPECT_EQ(stats->channels, 2);
    EXPECT_EQ(stats->rate, 48000u);
    EXPECT_EQ(stats->dropped, 0u);
    EXPECT_GT(stats->frames, 48000u); // the stream may take a while to deliver its first block
    EXPECT_EQ(info(options.path, "-r"), "48000");
    EXPECT_EQ(info(options.path, "-c"), "2");
    EXPECT_EQ(info(options.path, "-b"), "24");
    const auto peaks = channel_peaks_db(options.path);
    ASSERT_EQ(peaks.size(), 3u);
    EXPECT_NEAR(peaks[1], -6.02, 0.05);
    EXPECT_NEAR(peaks[2], -12.04, 0.05);
    EXPECT_NEAR(stats->peak_db, -6.02, 0.05);
}

TEST_F(RecordVirtual, MonoMonitorGivesAMonoTake) {
    TempDir dir;
    auto player = PulseServer::start_playing("mono_bus", 1, "synth 60 sine 440 vol 0.25");
    RecordOptions options;
    options.path = dir / "mono.flac";
    options.device = "mono_bus";
    options.max_seconds = 2;
    auto stats = record_until(options, flag(), nullptr);
    player.stop();
    ASSERT_TRUE(stats) << stats.error().text();
    EXPECT_EQ(stats->channels, 1);
    EXPECT_EQ(info(options.path, "-c"), "1");
    EXPECT_EQ(shell("flac -t -s " + quote(options.path.string())).exit_code, 0);
    EXPECT_NEAR(stats->peak_db, -12.04, 0.05);
}


// A sink just loaded has run up to two seconds ahead with nobody listening, and its monitor hands
// a new stream nothing until that time has passed: the take's clock stays where the file is
// rather than running on ahead of it (a Mark or a clip point is a place in the file).
TEST_F(RecordVirtual, TheClockShowsWhatTheFileHolds) {
    TempDir dir;
    const std::string module = PulseServer::load_sink("fresh_mixer", "Fresh_Mixer");
    ASSERT_FALSE(module.empty());
    RecordOptions options;
    options.path = dir / "fresh.wav";
    options.device = "pulse:Monitor of Fresh_Mixer";
    std::atomic<std::uint64_t> elapsed{0};
    auto stop = flag();
    std::optional<std::expected<RecordStats, CaptureError>> stats;
    std::thread take([&] { stats = record_until(options, stop, [&](std::uint64_t ms, float, float) { elapsed.store(ms); }); });
    wait_until([&] { return elapsed.load() >= 1000; });
    stop->store(true);
    take.join();
    PulseServer::unload_module(module);
    ASSERT_TRUE(stats && *stats) << (stats ? (*stats).error().text() : "");
    const std::uint64_t held_ms = (*stats)->frames * 1000 / 48000;
    EXPECT_GE(elapsed.load(), 1000u);
    // The last status came at most one status step and one delivery before the end.
    EXPECT_LE(elapsed.load(), held_ms);
    EXPECT_LE(held_ms, elapsed.load() + 250);
    EXPECT_EQ(info(options.path, "-s"), std::to_string((*stats)->frames));
}

// The mixer's sink is suspended mid-take: its monitor is still there and the stream still runs,
// but nothing comes. The take waits with its clock where the file is and says so, and goes on
// when the sink is resumed.
TEST_F(RecordVirtual, ATakeSaysWhenItsDeviceSendsNothing) {
    TempDir dir;
    const std::string module = PulseServer::load_sink("sleepy_mixer", "Sleepy_Mixer");
    ASSERT_FALSE(module.empty());
    auto tone = PulseServer::start_playing("sleepy_mixer", 2, "synth 300 sine 1000 vol 0.5");
    RecordOptions options;
    options.path = dir / "sleepy.wav";
    options.device = "pulse:Monitor of Sleepy_Mixer";
    std::mutex mutex;
    std::uint64_t clock = 0;
    std::vector<std::pair<std::string, std::uint64_t>> warnings; // with the clock as it was told
    auto stop = flag();
    std::optional<std::expected<RecordStats, CaptureError>> stats;
    std::thread take([&] {
        stats = record_until(
            options, stop,
            [&](std::uint64_t ms, float, float) {
                std::lock_guard lock(mutex);
                clock = ms;
            },
            [&](const device::DeviceError& warning) {
                std::lock_guard lock(mutex);
                warnings.emplace_back(warning.text(), clock);
            });
    });
    const auto waited = [&](const std::function<bool()>& done) {
        return wait_until([&] {
            std::lock_guard lock(mutex);
            return done();
        });
    };
    EXPECT_TRUE(waited([&] { return clock >= 1000; }));
    EXPECT_EQ(shell("pactl suspend-sink sleepy_mixer 1").exit_code, 0);
    EXPECT_TRUE(waited([&] { return !warnings.empty(); }));
    EXPECT_EQ(shell("pactl suspend-sink sleepy_mixer 0").exit_code, 0);
    EXPECT_TRUE(waited([&] { return warnings.size() >= 2; }));
    stop->store(true);
    take.join();
    tone.stop();
    PulseServer::unload_module(module);
    ASSERT_TRUE(stats && *stats) << (stats ? (*stats).error().text() : "");
    EXPECT_FALSE((*stats)->lost);
    ASSERT_EQ(warnings.size(), 2u);
    const std::string since = vantorell_base::format_clock(warnings[0].second);
    EXPECT_EQ(warnings[0].first, fmt::format("Monitor of Sleepy_Mixer has sent nothing since {}; the take waits for it", since));
    EXPECT_TRUE(warnings[1].first.starts_with("Monitor of Sleepy_Mixer sends again after ")) << warnings[1].first;
    EXPECT_TRUE(warnings[1].first.ends_with(fmt::format(" s; the take goes on from {}", since))) << warnings[1].first;
    // The file goes on after the gap, and its header states all of it.
    EXPECT_GT((*stats)->frames * 1000 / 48000, warnings[0].second);
    EXPECT_EQ(info(options.path, "-s"), std::to_string((*stats)->frames));
    const auto peaks = channel_peaks_db(options.path);
    ASSERT_EQ(peaks.size(), 3u);
    EXPECT_NEAR(peaks[0], -6.02, 0.05);
}

// The chosen device goes away (its sink unloaded) or the server moves the take's stream to
// another device: either way the server hands the stream a louder 300 Hz sine from the default
// device. The take ends where it lost its device, whole, with only the chosen device's tone in it.
TEST_F(RecordVirtual, TakeStopsWhereItLosesItsDevice) {
    for (const device::Loss why : {device::Loss::Gone, device::Loss::Moved}) {
        const bool gone = why == device::Loss::Gone;
        SCOPED_TRACE(gone ? "the device's module is unloaded" : "the stream is moved");
        TempDir dir;
        const std::string module = PulseServer::load_sink("party_mixer", "Party_Mixer");
        ASSERT_FALSE(module.empty());
        auto tone = PulseServer::start_playing("party_mixer", 2, "synth 300 sine 1000 vol 0.5");
        auto music = PulseServer::start_playing("stereo_bus", 2, "synth 300 sine 300 vol 0.9");
        RecordOptions options;
        options.path = dir / "party.wav";
        options.device = "pulse:Monitor of Party_Mixer";
        std::atomic<std::uint64_t> elapsed{0};
        std::atomic<bool> heard{false}; // the tone reached the take
        auto stop = flag();
        std::optional<std::expected<RecordStats, CaptureError>> stats;
        std::thread take([&] {
            stats = record_until(options, stop, [&](std::uint64_t ms, float peak, float) {
                if (peak > -7.0f) heard.store(true);
                elapsed.store(ms);
            });
        });
        // Two seconds in the file, the tone among them.
        EXPECT_TRUE(wait_until([&] { return elapsed.load() >= 2000 && heard.load(); }));
        // The event comes while pactl runs, which takes a while on a loaded machine.
        const std::uint64_t before_ms = elapsed.load();
        if (gone) {
            EXPECT_TRUE(PulseServer::unload_module(module));
        } else {
            const std::string output = PulseServer::column_of("source-outputs", 1,
                                                              PulseServer::column_of("sources", 1, "party_mixer.monitor", 0), 0);
            ASSERT_FALSE(output.empty());
            EXPECT_EQ(shell(fmt::format("pactl move-source-output {} stereo_bus.monitor", output)).exit_code, 0);
        }
        const std::uint64_t after_ms = elapsed.load();
        // The take ends by itself; a stop only ends a test whose take never does.
        const bool ended = wait_until([&] { return stop->load(); });
        if (!ended) stop->store(true);
        take.join();
        // The tone first: an unloaded sink's player went on in the default sink.
        tone.stop();
        music.stop();
        if (!gone) PulseServer::unload_module(module);
        EXPECT_TRUE(ended);
        ASSERT_TRUE(stats && *stats) << (stats ? (*stats).error().text() : "");
        const RecordStats& s = **stats;
        ASSERT_TRUE(s.lost);
        EXPECT_EQ(s.lost->why, why);
        EXPECT_EQ(s.lost->at_ms, s.frames * 1000 / 48000);
        // The file ends at the event, give or take the stream's latency and the status step.
        EXPECT_LE(s.lost->at_ms, after_ms + 1500);
        EXPECT_GE(s.lost->at_ms + 1500, before_ms);
        EXPECT_EQ(info(options.path, "-s"), std::to_string(s.frames));
        // Only the tone: the 300 Hz sine of the other device would peak at 0.9.
        const auto peaks = channel_peaks_db(options.path);
        ASSERT_EQ(peaks.size(), 3u);
        EXPECT_NEAR(peaks[0], -6.02, 0.05);
        EXPECT_NEAR(s.peak_db, -6.02, 0.05);
        const std::string at = vantorell_base::format_clock(s.lost->at_ms);
        EXPECT_EQ(lost_note(s), gone ? fmt::format("Monitor of Party_Mixer went away at {}; the take stops there", at)
                                     : fmt::format("the sound server moved the recording off Monitor of Party_Mixer at "
                                                   "{}; the take stops there",
                                                   at));
    }
}

} // namespace
