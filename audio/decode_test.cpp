/*
 * Checks Reader against audio files that sox, ffmpeg and lame write while the tests run, so those
 * tools and ffprobe must be installed. The parameterised test takes a Fixture, turns its recipe
 * into a file through replace_out and the shell, drains the reader with read_all and compares the
 * samples bit for bit with decode_with's output. The remaining tests build special files (cut
 * short, overwritten, joined, with several tracks, not audio) and check how opening, reading and
 * seeking behave on them. Tests share no files: each one works in its own TempDir. Helpers report
 * trouble with EXPECT and still return a value, so a broken tool shows up as a failure in the
 * calling test.
 */
#include "audio/decode.h"

#include <bit>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <map>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/testing.h"

namespace vantorell_audio::decode {
namespace {

using vantorell_testing::must;
using vantorell_testing::quote;
using vantorell_testing::shell;
using vantorell_testing::TempDir;

// Three seconds of a different tone on each channel, from FFmpeg's signal generator.
std::string ffmpeg_tones(int rate, int channels, double seconds = 3.0) {
    // Gives only the input half of a command: the caller appends codec options and the output. For
    // a rate of 44100 and two channels it ends in ":s=44100:d=3.000000'".
    std::string expr = "0.5*sin(2*PI*440*t)";
    // aevalsrc separates the channels' expressions with a bar. The single quotes around the whole
    // source keep the shell from taking that bar for a pipe.
    if (channels == 2) expr += "|0.4*sin(2*PI*660*t)";
    return "ffmpeg -v error -y -f lavfi -i 'aevalsrc=" + expr + ":s=" + std::to_string(rate) + ":d=" + std::to_string(seconds) + "'";
}

// Unlike ffmpeg_tones this is a complete recipe with {out} already in it, so nothing needs to be
// appended. Sox picks the container from the output name's extension, and the encoding options
// stand before {out} because they describe the output.
std::string sox_tones(int rate, int channels, const std::string& encoding) {
    return "sox -n -r " + std::to_string(rate) + " -c " + std::to_string(channels) + " " + encoding + " {out} synth 3 sine 440" +
           (channels == 2 ? " sine 660" : "");
}

// Whose independent decode the reader must reproduce exactly.
enum class Reference { Sox, Ffmpeg };

// One row of the format table. Rate and channels are what the recipe asks for, and the test checks
// them against the reader separately from what ffprobe reports.
struct Fixture {
    const char* name;     // file name; its extension picks the container
    std::string recipe;   // shell command writing {out}
    int rate;
    int channels;
    // Picks the tool whose samples decode_with returns for the bit-for-bit comparison.
    Reference reference;
    bool states_frames;   // whether the container states the track's length exactly
};

// The table is built on the first call and then shared by reference. Being local to the function,
// it is ready even when the suite's registration asks for it during static initialisation.
const std::vector<Fixture>& fixtures() {
    static const std::vector<Fixture> all = {
        {"s16.wav", sox_tones(44100, 2, "-b 16"), 44100, 2, Reference::Sox, true},
        {"u8.wav", sox_tones(22050, 1, "-b 8 -e unsigned"), 22050, 1, Reference::Sox, true},
        {"s24.wav", sox_tones(48000, 2, "-b 24"), 48000, 2, Reference::Sox, true},
        {"s32.wav", ffmpeg_tones(44100, 2) + " -c:a pcm_s32le {out}", 44100, 2, Reference::Ffmpeg, true},
        {"f32.wav", ffmpeg_tones(44100, 2) + " -c:a pcm_f32le {out}", 44100, 2, Reference::Ffmpeg, true},
        {"f64.wav", ffmpeg_tones(32000, 1) + " -c:a pcm_f64le {out}", 32000, 1, Reference::Ffmpeg, true},
        {"ima.wav", ffmpeg_tones(44100, 2) + " -c:a adpcm_ima_wav {out}", 44100, 2, Reference::Ffmpeg, true},
        {"msadpcm.wav", ffmpeg_tones(22050, 1) + " -c:a adpcm_ms {out}", 22050, 1, Reference::Ffmpeg, true},
        {"s16.aiff", sox_tones(44100, 2, "-b 16"), 44100, 2, Reference::Sox, true},
        {"s24.aif", sox_tones(96000, 1, "-b 24"), 96000, 1, Reference::Sox, true},
        {"s16.flac", sox_tones(44100, 2, "-b 16"), 44100, 2, Reference::Sox, true},
        {"s24.flac", sox_tones(48000, 2, "-b 24"), 48000, 2, Reference::Sox, true},
        {"lame.mp3", "sox -n -r 44100 -c 2 -b 16 {out}.wav synth 3 sine 440 sine 660 && lame --quiet -b 320 {out}.wav {out}", 44100, 2,
         Reference::Ffmpeg, false},
        {"cbr.mp3", ffmpeg_tones(48000, 1) + " -c:a libmp3lame -b:a 128k -write_xing 0 {out}", 48000, 1, Reference::Ffmpeg, false},
        {"aac.m4a", ffmpeg_tones(44100, 2) + " -c:a aac -b:a 192k {out}", 44100, 2, Reference::Ffmpeg, true},
        {"alac.m4a", ffmpeg_tones(44100, 2) + " -c:a alac {out}", 44100, 2, Reference::Ffmpeg, true},
        {"adts.aac", ffmpeg_tones(48000, 2) + " -c:a aac -f adts {out}", 48000, 2, Reference::Ffmpeg, false},
        {"vorbis.ogg", ffmpeg_tones(44100, 2) + " -c:a libvorbis {out}", 44100, 2, Reference::Ffmpeg, true},
        {"opus.ogg", ffmpeg_tones(48000, 2) + " -c:a libopus {out}", 48000, 2, Reference::Ffmpeg, true},
        {"flac.mka", ffmpeg_tones(44100, 2) + " -c:a flac {out}", 44100, 2, Reference::Ffmpeg, false},
        {"vorbis.webm", ffmpeg_tones(48000, 1) + " -c:a libvorbis {out}", 48000, 1, Reference::Ffmpeg, false},
    };
    return all;
}

// Replaces every {out} with the quoted path; 5 is the length of that marker. The lame recipe
// relies on repeats: it uses {out}.wav twice for its intermediate file, then {out} itself. The
// search resumes at the start of the inserted text, so the path must not contain the marker, or
// the loop would keep finding it.
std::string replace_out(std::string recipe, const std::filesystem::path& out) {
    for (auto at = recipe.find("{out}"); at != std::string::npos; at = recipe.find("{out}", at)) recipe.replace(at, 5, quote(out.string()));
    return recipe;
}

// Views raw tool output as floats in the host's byte order, so the f32le that ffmpeg writes needs
// a little-endian host. Bytes beyond the last whole float are dropped: 10 bytes give 2 floats.
std::vector<float> floats_of(const std::string& bytes) {
    std::vector<float> v(bytes.size() / sizeof(float));
    std::memcpy(v.data(), bytes.data(), v.size() * sizeof(float));
    return v;
}

// The whole file as interleaved floats, decoded by an independent tool.
std::vector<float> decode_with(Reference tool, const std::filesystem::path& file) {
    // Both commands write headerless 32-bit floats to standard output. The ffmpeg one maps the
    // first audio stream, the same track the reader is expected to choose, instead of leaving the
    // choice to ffmpeg.
    const std::string command = tool == Reference::Sox
        ? "sox " + quote(file.string()) + " -t raw -e floating-point -b 32 -"
        : "ffmpeg -v error -i " + quote(file.string()) + " -map 0:a:0 -f f32le -";
    const auto result = shell(command);
    // An ASSERT cannot be used in a function that returns a value, so a failed tool is recorded
    // here and whatever it wrote is still returned.
    EXPECT_EQ(result.exit_code, 0) << command << "\n" << result.err;
    return floats_of(result.out);
}

// What ffprobe says of the first audio stream. Rate and channels stay 0 when it prints nothing
// usable, which then fails the comparison with the reader.
struct Probe {
    int rate = 0;
    int channels = 0;
    std::optional<std::uint64_t> frames; // the stated duration in frames, when ffprobe gives one
};

// The chosen output style prints bare key=value lines without section markers, so splitting each
// line at its first equals sign is enough.
Probe ffprobe(const std::filesystem::path& file) {
    const auto result = shell("ffprobe -v error -select_streams a:0 -show_entries stream=sample_rate,channels,time_base,duration_ts -of default=nw=1 " +
                              quote(file.string()));
    EXPECT_EQ(result.exit_code, 0) << result.err;
    std::map<std::string, std::string> fields;
    std::istringstream lines(result.out);
    for (std::string line; std::getline(lines, line);) {
        if (const auto eq = line.find('='); eq != std::string::npos) fields[line.substr(0, eq)] = line.substr(eq + 1);
    }
    Probe p;
    // A missing key reads as an empty string from the map, and atoi turns that into 0.
    p.rate = std::atoi(fields["sample_rate"].c_str());
    p.channels = std::atoi(fields["channels"].c_str());
    long long num = 0, den = 0;
    // Frames are worked out only when a duration is given and the time base parses as a fraction
    // with a positive denominator, which also rules out division by zero.
    if (fields["duration_ts"] != "N/A" && std::sscanf(fields["time_base"].c_str(), "%lld/%lld", &num, &den) == 2 && den > 0) {
        // Duration in time-base units to frames, multiplying before dividing so that truncation
        // happens only once. With a time base of 1/44100, a rate of 44100 and a duration of 132300
        // units, the result is 132300 frames.
        p.frames = static_cast<std::uint64_t>(std::atoll(fields["duration_ts"].c_str()) * num * p.rate / den);
    }
    return p;
}

// The sizes count samples, not frames, so a full stereo chunk of 4096 frames is recorded as 8192.
struct Decoded {
    std::vector<float> samples;
    std::vector<std::size_t> chunk_sizes;
};

// Drains the reader from where it stands, so after a seek it returns just the rest. An error fails
// the test and ends the loop with what was read so far. The chunk size must not be 0: that gives
// empty lists instead of an end, and the loop would never stop.
Decoded read_all(Reader& reader, std::size_t max_frames) {
    Decoded d;
    for (;;) {
        auto chunk = reader.read_chunk(max_frames);
        EXPECT_TRUE(chunk.has_value()) << chunk.error().text();
        // The first test stops on an error, the second on the absent list that marks the end of
        // the file. An empty list would not stop the loop.
        if (!chunk || !*chunk) break;
        d.chunk_sizes.push_back((*chunk)->size());
        d.samples.insert(d.samples.end(), (*chunk)->begin(), (*chunk)->end());
    }
    return d;
}

// Compares bit patterns, so 0.0 and -0.0 count as different while identical NaNs count as equal.
// Only the common length is looked at: callers must check the sizes themselves, or a missing tail
// goes unnoticed.
std::size_t differing_samples(const std::vector<float>& a, const std::vector<float>& b) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i) n += std::bit_cast<std::uint32_t>(a[i]) != std::bit_cast<std::uint32_t>(b[i]);
    return n;
}

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the same namespace as
// Fixture. Failures then show the file name instead of a dump of the struct's bytes.
void PrintTo(const Fixture& f, std::ostream* os) { *os << f.name; }

class ReaderFormats : public ::testing::TestWithParam<Fixture> {};

// Every container and codec: the track's rate and channels agree with ffprobe, the stated length
// with what is decoded, and the samples with an independent decode, bit for bit.
TEST_P(ReaderFormats, ReadsLikeIndependentTools) {
    const Fixture& f = GetParam();
    TempDir dir;
    const auto file = dir / f.name;
    must(replace_out(f.recipe, file));

    auto reader = Reader::open(file);
    ASSERT_TRUE(reader.has_value()) << reader.error().text();
    const Probe probe = ffprobe(file);
    // The rate and channels are held against both the recipe and ffprobe, so a tool that quietly
    // wrote another format is noticed too.
    EXPECT_EQ(reader->sample_rate, static_cast<std::uint32_t>(f.rate));
    EXPECT_EQ(reader->sample_rate, static_cast<std::uint32_t>(probe.rate));
    EXPECT_EQ(reader->channels, f.channels);
    EXPECT_EQ(reader->channels, probe.channels);

    const Decoded decoded = read_all(*reader, 4096);
    const std::vector<float> expected = decode_with(f.reference, file);
    // Fatal, because differing_samples ignores extra samples on either side and would pass a
    // shortened decode.
    ASSERT_EQ(decoded.samples.size(), expected.size());
    EXPECT_EQ(differing_samples(decoded.samples, expected), 0u);
    // Sizes are in samples, so a chunk that split a frame would leave a remainder here.
    for (std::size_t size : decoded.chunk_sizes) EXPECT_EQ(size % f.channels, 0u);

    // Checked in both directions: a container that states no exact length must leave frames
    // absent, not filled with an estimate.
    EXPECT_EQ(reader->frames.has_value(), f.states_frames);
    // ffprobe's Ogg Opus length still counts the pre-skip that the decoder drops.
    if (reader->frames && std::string_view(f.name) != "opus.ogg") {
        EXPECT_EQ(reader->frames, probe.frames);
    }
    if (reader->frames) {
        // AAC in MP4 states the length without the encoder's padding, which the decoder still
        // hands out at the end (as FFmpeg's own tool does).
        const std::size_t slack = std::string_view(f.name) == "aac.m4a" ? 1024 : 0;
        const std::size_t decoded_frames = decoded.samples.size() / f.channels;
        // The stated length may not exceed what was decoded, and may fall short only by the slack.
        // With no slack the two checks together demand equality; for aac.m4a, a stated 132300
        // frames would admit 132300 to 133324 decoded ones.
        EXPECT_LE(*reader->frames, decoded_frames);
        EXPECT_GE(*reader->frames + slack, decoded_frames);
    }
}

// GoogleTest accepts only letters, digits and underscores in these names, so s16.wav becomes
// s16_wav. Keeping the extension matters, since s16 alone would name three different fixtures.
INSTANTIATE_TEST_SUITE_P(Containers, ReaderFormats, ::testing::ValuesIn(fixtures()), [](const auto& info) {
    std::string name = info.param.name;
    for (char& c : name) if (c == '.') c = '_';
    return name;
});

// Stored sample values and the floats they read as, through WAV and AIFF files made by sox from
// raw bytes.
TEST(Reader, ConvertsEachSampleTypeByTheTable) {
    // One stored sample type. A leading dash in raw_encoding marks sox options; anything else is
    // an ffmpeg raw format name, and that choice decides which tool builds the file.
    struct Case {
        const char* name;
        std::string raw_encoding; // sox options for the raw input, or FFmpeg's raw format
        std::string raw;          // little-endian stored samples
        const char* container;
        std::vector<float> expected;
    };
    // These lambdas copy each value's bytes as they lie in memory, which is little-endian order
    // only on a little-endian host.
    auto le16 = [](std::initializer_list<std::int16_t> v) { std::string s; for (auto x : v) s.append(reinterpret_cast<const char*>(&x), 2); return s; };
    // Takes the low three of four bytes. For example -8388608 is FF800000 in hexadecimal, stored
    // as 00 00 80 FF, and the first three bytes are its 24-bit form.
    auto le24 = [](std::initializer_list<std::int32_t> v) { std::string s; for (auto x : v) s.append(reinterpret_cast<const char*>(&x), 3); return s; };
    auto le32 = [](std::initializer_list<std::int32_t> v) { std::string s; for (auto x : v) s.append(reinterpret_cast<const char*>(&x), 4); return s; };
    auto f32 = [](std::initializer_list<float> v) { std::string s; for (auto x : v) s.append(reinterpret_cast<const char*>(&x), 4); return s; };
    auto f64 = [](std::initializer_list<double> v) { std::string s; for (auto x : v) s.append(reinterpret_cast<const char*>(&x), 8); return s; };
    // Integers are divided by half their range, unsigned bytes after subtracting 128: FF gives
    // (255 - 128) / 128 = 127/128. The largest 32-bit value reads as exactly 1.0 because a float
    // cannot hold 2147483647/2147483648 and rounds up. The 8-bit string needs its explicit length,
    // as its first byte is zero and would otherwise end it.
    const Case cases[] = {
        {"unsigned 8-bit", "-e unsigned -b 8", std::string("\x00\x80\xff\x01", 4), "wav", {-1.0f, 0.0f, 127.0f / 128.0f, 1.0f / 128.0f - 1.0f}},
        {"signed 16-bit", "-e signed -b 16", le16({-32768, 0, 32767, 1}), "wav", {-1.0f, 0.0f, 32767.0f / 32768.0f, 1.0f / 32768.0f}},
        {"signed 16-bit big-endian AIFF", "-e signed -b 16", le16({-32768, 32767}), "aiff", {-1.0f, 32767.0f / 32768.0f}},
        {"signed 24-bit", "-e signed -b 24", le24({8388607, -8388608, 1}), "wav", {8388607.0f / 8388608.0f, -1.0f, 1.0f / 8388608.0f}},
        {"signed 32-bit", "-e signed -b 32", le32({2147483647, -2147483647 - 1, 123456789}), "wav",
         {1.0f, -1.0f, static_cast<float>(123456789.0 / 2147483648.0)}},
        {"32-bit float, not clipped", "f32le", f32({1.5f, -2.25f, 0.1f}), "wav", {1.5f, -2.25f, 0.1f}},
        {"64-bit float", "f64le", f64({0.1, -3.0}), "wav", {static_cast<float>(0.1), -3.0f}},
    };
    TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        vantorell_testing::write_file(dir / "in.raw", c.raw);
        const auto file = dir / (std::string("table.") + c.container);
        if (c.raw_encoding.starts_with("-")) {
            // The encoding is given twice, once to describe the headerless input and once to keep
            // the output in the same type. -D turns off dithering, which could change the lowest
            // bits and break the exact comparison.
            must("sox -D -t raw -r 8000 -c 1 " + c.raw_encoding + " " + quote((dir / "in.raw").string()) + " -t " + c.container + " " +
                 c.raw_encoding + " " + quote(file.string()));
        } else { // sox would clip floats; FFmpeg keeps them as they are
            // One name serves twice: f32le is the raw input format and, with pcm_ in front, the
            // codec of the WAV file. The -y is needed because earlier cases have already written
            // table.wav.
            must("ffmpeg -v error -y -f " + c.raw_encoding + " -ar 8000 -ac 1 -i " + quote((dir / "in.raw").string()) + " -c:a pcm_" +
                 c.raw_encoding + " " + quote(file.string()));
        }
        auto reader = Reader::open(file);
        ASSERT_TRUE(reader.has_value()) << reader.error().text();
        EXPECT_EQ(read_all(*reader, 1024).samples, c.expected);
    }
}

TEST(Reader, HandsOutWholeFramesInChunks) {
    TempDir dir;
    const auto file = dir / "tone.wav";
    must("sox -n -r 44100 -c 2 -b 16 " + quote(file.string()) + " synth 0.5 sine 440");
    auto reader = Reader::open(file);
    ASSERT_TRUE(reader.has_value());
    // Asking for no frames must give a present but empty list, since an absent one would mean the
    // end of the file.
    auto empty = reader->read_chunk(0);
    ASSERT_TRUE(empty.has_value() && empty->has_value());
    EXPECT_TRUE((*empty)->empty());

    const Decoded d = read_all(*reader, 8192);
    // Half a second at 44100 Hz is 22050 frames. Two full chunks take 8192 frames or 16384 samples
    // each, and the last holds the remaining 5666 frames, 11332 samples. It also shows that the
    // zero-frame read above consumed nothing.
    EXPECT_THAT(d.chunk_sizes, ::testing::ElementsAre(16384, 16384, 2 * (22050 - 2 * 8192)));
    // The end is a lasting state: reading on repeats the absent list and is no error.
    for (int again = 0; again < 2; ++again) {
        auto after = reader->read_chunk(8192);
        ASSERT_TRUE(after.has_value());
        EXPECT_FALSE(after->has_value());
    }
}

TEST(Reader, MissingFileGivesTheSystemsReason) {
    TempDir dir;
    const auto path = dir / "absent.flac";
    auto reader = Reader::open(path);
    ASSERT_FALSE(reader.has_value());
    // The full text is pinned, including the path and the system's number, so a change of wording
    // in the error type shows up here.
    EXPECT_EQ(reader.error().text(), "could not open " + path.string() + ": No such file or directory (os error 2)");
    ASSERT_NE(reader.error().cause(), nullptr);
    EXPECT_EQ(reader.error().cause()->code(), ENOENT);
}

TEST(Reader, FolderIsNotOpened) {
    TempDir dir;
    // The folder carries an audio extension, so its name alone gives no ground for refusal. The
    // error must be of the Open kind with the system's code, not a Decode error from probing.
    std::filesystem::create_directory(dir / "album.mp3");
    auto reader = Reader::open(dir / "album.mp3");
    ASSERT_FALSE(reader.has_value());
    ASSERT_NE(reader.error().get<AudioError::Open>(), nullptr);
    EXPECT_EQ(reader.error().cause()->code(), EISDIR);
}

TEST(Reader, RefusesWhatIsNotAudio) {
    struct Case {
        const char* name;
        std::string bytes;
    };
    // Every name promises a supported format that the bytes do not hold. The files themselves can
    // be opened, the empty one included, so the refusal must be a Decode error.
    const Case cases[] = {
        {"notes.mp3", "These are not the droids you are looking for.\n"},
        {"empty.wav", ""},
        {"page.flac", "<html><body>hello</body></html>\n"},
    };
    TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        vantorell_testing::write_file(dir / c.name, c.bytes);
        auto reader = Reader::open(dir / c.name);
        ASSERT_FALSE(reader.has_value());
        EXPECT_NE(reader.error().get<AudioError::Decode>(), nullptr);
        EXPECT_THAT(reader.error().text(), ::testing::StartsWith("could not decode " + (dir / c.name).string() + ": "));
    }
}

// A file cut short reads up to the cut and then ends, without an error.
TEST(Reader, TruncatedFileReadsToTheCut) {
    // The M4A recipe moves the index to the front with faststart. Normally it is written last, and
    // halving the file would remove it and leave nothing to read the packets by.
    const struct {
        const char* name;
        std::string recipe;
    } cases[] = {
        {"cut.flac", ffmpeg_tones(44100, 2, 10.0) + " {out}"},
        {"cut.mp3", ffmpeg_tones(44100, 2, 10.0) + " -c:a libmp3lame -b:a 192k {out}"},
        {"cut.m4a", ffmpeg_tones(44100, 2, 10.0) + " -c:a aac -movflags +faststart {out}"},
        {"cut.ogg", ffmpeg_tones(44100, 2, 10.0) + " -c:a libvorbis {out}"},
        {"cut.wav", ffmpeg_tones(44100, 2, 10.0) + " {out}"},
    };
    TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto file = dir / c.name;
        must(replace_out(c.recipe, file));
        std::filesystem::resize_file(file, std::filesystem::file_size(file) / 2);
        auto reader = Reader::open(file);
        ASSERT_TRUE(reader.has_value()) << reader.error().text();
        const Decoded d = read_all(*reader, 8192);
        const double seconds = static_cast<double>(d.samples.size()) / 2 / 44100;
        // Half of a ten-second file should hold about five seconds. The wide window leaves room
        // for headers and for bit rates that are not even over the file.
        EXPECT_GT(seconds, 3.0);
        EXPECT_LT(seconds, 7.0);
    }
}

// Damaged packets in the middle are skipped without an error; the rest of the file still reads,
// as far as FFmpeg's own tool gets. (Its Ogg reader loses more than the damaged pages.)
TEST(Reader, SkipsDamagedPackets) {
    // The floor for the ten-second recording differs by container, with Ogg allowed to lose far
    // more than the others.
    const struct {
        const char* name;
        std::string recipe;
        double min_seconds;
    } cases[] = {
        {"hurt.flac", ffmpeg_tones(44100, 2, 10.0) + " {out}", 9.0},
        {"hurt.mp3", ffmpeg_tones(44100, 2, 10.0) + " -c:a libmp3lame -b:a 192k {out}", 9.0},
        {"hurt.ogg", ffmpeg_tones(44100, 2, 10.0) + " -c:a libvorbis {out}", 5.0},
        {"hurt.m4a", ffmpeg_tones(44100, 2, 10.0) + " -c:a aac {out}", 9.0},
    };
    TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto file = dir / c.name;
        must(replace_out(c.recipe, file));
        // Taken once before the damage; overwriting in place leaves the length as it was, so both
        // offsets hold.
        const auto size = std::filesystem::file_size(file);
        // A few kilobytes of rubbish a third and two thirds into the file.
        for (auto at : {size / 3, 2 * size / 3}) {
            // Writes 3000 letters U over the existing bytes. A block size of 1 makes seek count
            // bytes, and conv=notrunc keeps what follows; without it dd would cut the file off at
            // that point and the test would be about truncation instead.
            must("head -c 3000 /dev/zero | tr '\\0' U | dd of=" + quote(file.string()) + " bs=1 seek=" + std::to_string(at) + " conv=notrunc status=none");
        }
        auto reader = Reader::open(file);
        ASSERT_TRUE(reader.has_value()) << reader.error().text();
        const Decoded d = read_all(*reader, 8192);
        EXPECT_GT(static_cast<double>(d.samples.size()) / 2 / 44100, c.min_seconds);
        // Only the lengths are compared here, not the sample values.
        EXPECT_EQ(d.samples.size(), decode_with(Reference::Ffmpeg, file).size());
    }
}

// The first audio track in the container's order, not the one that looks best.
TEST(Reader, TakesTheFirstAudioTrack) {
    TempDir dir;
    const auto file = dir / "two.mka";
    // Cutting the leading command off ffmpeg_tones' result leaves just its input options, which
    // become the second input of this one command. The text cut must match the start of that
    // function's result. The two maps put the 8000 Hz mono track first and keep both; without them
    // ffmpeg would write a single audio stream.
    must("ffmpeg -v error -f lavfi -i 'sine=frequency=300:sample_rate=8000:duration=1' " + ffmpeg_tones(48000, 2, 1.0).substr(std::string("ffmpeg -v error -y").size()) +
         " -map 0:a -map 1:a -c:a flac " + quote(file.string()));
    auto reader = Reader::open(file);
    ASSERT_TRUE(reader.has_value()) << reader.error().text();
    EXPECT_EQ(reader->sample_rate, 8000u);
    EXPECT_EQ(reader->channels, 1);
    EXPECT_EQ(read_all(*reader, 4096).samples.size(), 8000u);
}

// The name's extension is only a hint: a file without one, or named only by one, still opens.
TEST(Reader, ProbesWithoutAnExtension) {
    TempDir dir;
    must("sox -n -r 8000 -c 1 -b 16 " + quote((dir / "t.flac").string()) + " synth 1 sine 300");
    // To std::filesystem, .flac is all stem and has no extension, while odd.name. has a lone dot
    // as its extension. All three are copies of the same one-second FLAC, hence 8000 samples each.
    for (const char* name : {"noextension", ".flac", "odd.name."}) {
        SCOPED_TRACE(name);
        std::filesystem::copy_file(dir / "t.flac", dir / name);
        auto reader = Reader::open(dir / name);
        ASSERT_TRUE(reader.has_value()) << reader.error().text();
        EXPECT_EQ(read_all(*reader, 4096).samples.size(), 8000u);
    }
}

TEST(Reader, TakesTheAudioTrackAfterAVideoTrack) {
    TempDir dir;
    const auto file = dir / "clip.mp4";
    must("ffmpeg -v error -f lavfi -i testsrc=size=64x48:rate=10:duration=2 -f lavfi -i 'sine=frequency=500:sample_rate=22050:duration=2' "
         "-map 0:v -map 1:a -c:v mpeg4 -c:a aac " + quote(file.string()));
    // Confirms the premise: if the audio came first in the file, the test would pass without
    // showing that a video track is stepped over.
    ASSERT_THAT(shell("ffprobe -v error -show_entries stream=codec_type -of csv=p=0 " + quote(file.string())).out,
                ::testing::StartsWith("video\naudio"));
    auto reader = Reader::open(file);
    ASSERT_TRUE(reader.has_value()) << reader.error().text();
    EXPECT_EQ(reader->sample_rate, 22050u);
    EXPECT_EQ(reader->channels, 1);
    EXPECT_EQ(read_all(*reader, 4096).samples, decode_with(Reference::Ffmpeg, file));
}

TEST(Reader, FileWithoutAudioIsRefused) {
    TempDir dir;
    const auto file = dir / "silent-film.mkv";
    // A well-formed Matroska file, a supported container, so what is refused is the lack of an
    // audio track.
    must("ffmpeg -v error -f lavfi -i testsrc=size=64x48:rate=10:duration=1 -c:v mpeg4 " + quote(file.string()));
    auto reader = Reader::open(file);
    ASSERT_FALSE(reader.has_value());
    EXPECT_EQ(reader.error().text(), "could not decode " + file.string() + ": file has no decodable audio track");
}

// Containers outside the supported list are refused even when the library knows them.
TEST(Reader, RefusesContainersOutsideTheList) {
    TempDir dir;
    for (const char* name : {"tone.au", "tone.voc", "tone.w64"}) {
        SCOPED_TRACE(name);
        // Sox derives the container from the extension, so each name yields a real file of that
        // format. Only the start of the message is checked, up to the text that follows the
        // prefix.
        must("sox -n -r 8000 -c 1 -b 16 " + quote((dir / name).string()) + " synth 1 sine 300");
        auto reader = Reader::open(dir / name);
        ASSERT_FALSE(reader.has_value());
        EXPECT_THAT(reader.error().text(), ::testing::StartsWith("could not decode " + (dir / name).string() + ": unsupported format: "));
    }
}

// A playlist that names another file is not followed: the decoder reads only the file given.
TEST(Reader, DoesNotOpenFilesNamedInsideTheFile) {
    TempDir dir;
    // The named file is real audio in a supported format. Were it missing, following the list
    // would fail as well and the refusal would prove nothing.
    must("sox -n -r 8000 -c 1 -b 16 " + quote((dir / "secret.wav").string()) + " synth 1 sine 300");
    vantorell_testing::write_file(dir / "list.wav", "ffconcat version 1.0\nfile " + (dir / "secret.wav").string() + "\n");
    vantorell_testing::write_file(dir / "list.m3u8", "#EXTM3U\n#EXTINF:1,\n" + (dir / "secret.wav").string() + "\n");
    for (const char* name : {"list.wav", "list.m3u8"}) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(Reader::open(dir / name).has_value());
    }
}

// Seeking lands exactly on the requested time (the samples before it in the first packet are
// dropped) and also revives a reader that has reached the end.
TEST(Reader, SeeksToTheMillisecond) {
    // All three store samples losslessly, so decoding from the middle can be expected to match a
    // decode from the start bit for bit.
    const struct {
        const char* name;
        std::string recipe;
    } cases[] = {
        {"seek.wav", sox_tones(44100, 2, "-b 16")},
        {"seek.flac", sox_tones(44100, 2, "-b 24")},
        {"seek.m4a", ffmpeg_tones(44100, 2) + " -c:a alac {out}"},
    };
    TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto file = dir / c.name;
        must(replace_out(c.recipe, file));
        auto reader = Reader::open(file);
        ASSERT_TRUE(reader.has_value()) << reader.error().text();
        const std::vector<float> whole = read_all(*reader, 8192).samples;
        // read_all leaves the reader at its end before every seek, so each one also tests the
        // revival. The order covers jumps back to the start and close to the end.
        for (std::uint64_t ms : {1234u, 0u, 2999u, 250u}) {
            SCOPED_TRACE(ms);
            ASSERT_TRUE(reader->seek_ms(ms).has_value());
            const std::vector<float> rest = read_all(*reader, 1000).samples;
            // Adding 500 before dividing rounds to the nearest frame: 1234 ms is 54419.4 frames
            // and gives 54419, 2999 ms is 132255.9 and gives 132256. Doubling comes last, so the
            // index falls on the first channel of a frame.
            const std::size_t from = (ms * 44100 + 500) / 1000 * 2; // the nearest frame
            ASSERT_EQ(rest.size(), whole.size() - from);
            EXPECT_EQ(differing_samples(rest, std::vector<float>(whole.begin() + static_cast<std::ptrdiff_t>(from), whole.end())), 0u);
        }
    }
}

TEST(Reader, SeekPastTheEndReadsNothing) {
    TempDir dir;
    const auto file = dir / "short.flac";
    must("sox -n -r 8000 -c 1 -b 16 " + quote(file.string()) + " synth 1 sine 300");
    auto reader = Reader::open(file);
    ASSERT_TRUE(reader.has_value());
    // Either outcome of the seek is accepted, five seconds into a one-second file. If it succeeds,
    // the next read must report the end.
    if (reader->seek_ms(5000).has_value()) {
        auto chunk = reader->read_chunk(100);
        ASSERT_TRUE(chunk.has_value());
        EXPECT_FALSE(chunk->has_value());
    }
}

// MP3 frames may switch between mono and stereo. Every block is brought to the reader's channel
// count, so chunks stay whole frames: a mono stretch is copied to both channels of a stereo
// reader, and a stereo stretch in a mono reader keeps its first channel.
TEST(Reader, ChannelCountChangingMidStreamKeepsFramesAligned) {
    TempDir dir;
    const auto mono = dir / "mono.mp3";
    const auto stereo = dir / "stereo.mp3";
    // With -write_xing 0 the encoder leaves out its leading information frame, so the joined files
    // form a plain run of MP3 frames without a header that describes only the first part.
    must(ffmpeg_tones(44100, 1, 2.0) + " -c:a libmp3lame -b:a 128k -write_xing 0 " + quote(mono.string()));
    must(ffmpeg_tones(44100, 2, 2.0) + " -c:a libmp3lame -b:a 128k -write_xing 0 " + quote(stereo.string()));
    auto frames_of = [](const std::filesystem::path& file) {
        auto reader = Reader::open(file);
        EXPECT_TRUE(reader.has_value());
        const std::size_t samples = read_all(*reader, 4096).samples.size();
        // Channels is read after the whole file is decoded, when it can no longer be 0.
        return samples / reader->channels;
    };
    const std::size_t mono_frames = frames_of(mono);
    const std::size_t stereo_frames = frames_of(stereo);

    const auto stereo_then_mono = dir / "stereo-then-mono.mp3";
    must("cat " + quote(stereo.string()) + " " + quote(mono.string()) + " > " + quote(stereo_then_mono.string()));
    auto reader = Reader::open(stereo_then_mono);
    ASSERT_TRUE(reader.has_value()) << reader.error().text();
    ASSERT_EQ(reader->channels, 2);
    // Chunks of 1000 frames do not line up with MP3's 1152-sample frames, so they cut across
    // decoded blocks and across the switch from stereo to mono.
    Decoded d = read_all(*reader, 1000);
    for (std::size_t size : d.chunk_sizes) ASSERT_EQ(size % 2, 0u);
    // Allows a difference of two MP3 frames, 2304 samples per channel, around the join.
    EXPECT_NEAR(static_cast<double>(d.samples.size() / 2), static_cast<double>(mono_frames + stereo_frames), 1152.0 * 2);
    // The last second is the mono file's tone on both channels.
    std::size_t unequal = 0;
    // Each part lasts about two seconds, so the last second, 88200 samples, lies wholly in the
    // mono part. Stepping by 2 compares the left and right sample of each frame.
    for (std::size_t i = d.samples.size() - 2 * 44100; i < d.samples.size(); i += 2) unequal += d.samples[i] != d.samples[i + 1];
    EXPECT_EQ(unequal, 0u);

    const auto mono_then_stereo = dir / "mono-then-stereo.mp3";
    must("cat " + quote(mono.string()) + " " + quote(stereo.string()) + " > " + quote(mono_then_stereo.string()));
    reader = Reader::open(mono_then_stereo);
    ASSERT_TRUE(reader.has_value()) << reader.error().text();
    ASSERT_EQ(reader->channels, 1);
    d = read_all(*reader, 1000);
    // The reader is mono here, so its sample count is already the frame count and is not halved.
    EXPECT_NEAR(static_cast<double>(d.samples.size()), static_cast<double>(mono_frames + stereo_frames), 1152.0 * 2);
    // The last second is the stereo file's first channel.
    auto stereo_reader = Reader::open(stereo);
    ASSERT_TRUE(stereo_reader.has_value());
    const std::vector<float> both = read_all(*stereo_reader, 4096).samples;
    std::vector<float> left_tail, mono_tail(d.samples.end() - 44100, d.samples.end());
    // Even positions hold the first channel of interleaved stereo; starting 88200 samples before
    // the end collects 44100 of them, as many as mono_tail holds.
    for (std::size_t i = both.size() - 2 * 44100; i < both.size(); i += 2) left_tail.push_back(both[i]);
    EXPECT_EQ(differing_samples(mono_tail, left_tail), 0u);
}

TEST(Reader, SampleRateChangingMidStreamIsAnError) {
    TempDir dir;
    const auto first = dir / "a.mp3";
    const auto second = dir / "b.mp3";
    must(ffmpeg_tones(44100, 2, 2.0) + " -c:a libmp3lame -b:a 128k -write_xing 0 " + quote(first.string()));
    must(ffmpeg_tones(32000, 2, 2.0) + " -c:a libmp3lame -b:a 128k -write_xing 0 " + quote(second.string()));
    const auto both = dir / "both.mp3";
    must("cat " + quote(first.string()) + " " + quote(second.string()) + " > " + quote(both.string()));
    auto reader = Reader::open(both);
    ASSERT_TRUE(reader.has_value()) << reader.error().text();
    std::size_t samples = 0;
    // The loop is written out because read_all treats any error as a test failure, while here the
    // error is the expected result.
    std::optional<AudioError> error;
    // The bound keeps a reader that never ends or fails from hanging the test. About four seconds
    // of audio need only some 40 chunks of 4096 frames.
    for (int guard = 0; guard < 10000; ++guard) {
        auto chunk = reader->read_chunk(4096);
        if (!chunk) {
            error = chunk.error();
            break;
        }
        if (!*chunk) break;
        samples += (*chunk)->size();
    }
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->text(), "could not decode " + both.string() + ": sample rate changes from 44100 Hz to 32000 Hz within the stream");
    // More than one second of stereo from the first part must have been handed out before the
    // error, so the change is not reported at the outset.
    EXPECT_GT(samples, 2u * 44100u);
    // The rate stays that of the samples already delivered and does not take on the refused one.
    EXPECT_EQ(reader->sample_rate, 44100u);
}

} // namespace
} // namespace vantorell_audio::decode
