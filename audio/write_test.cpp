/*
 * Writes real files into temporary folders and reads them back, so the bytes on disk are judged
 * rather than the writers' own state. The PcmFile tests go through create and write_interleaved,
 * end with finalize, a drop or a kill, and then ask ffprobe, ffmpeg or soxi what the file holds.
 * The create_buffered tests look at what success or failure leaves in the folder and which path
 * the error names. The BufferedFile tests compare raw bytes for writes around the 8192-byte buffer
 * and provoke a failing write.
 */
#include "audio/write.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "audio/writer_testing.h"

namespace vantorell_audio::write {
namespace {

using namespace vantorell_audio::testing;
using vantorell_testing::read_file;
using vantorell_testing::TempDir;
using vantorell_testing::write_file;

TEST(PcmFile, RefusesBadParametersAndNamesInOrder) {
    TempDir dir;
    struct Case {
        std::string name;
        std::uint32_t rate;
        std::uint16_t channels;
        std::string reason;
    };
    const std::string non_zero = "sample rate and channel count must be non-zero";
    const std::string use_pcm = "use a .wav, .aiff, .aif, or .flac name. MP3 is written from the leveled file.";
    // The name ".wav" has no extension for std::filesystem, which takes a leading dot as part of
    // the stem, so it gets the same reason as "out".
    const Case cases[] = {
        {"out.mp3", 48000, 2, "MP3 is encoded from the leveled file, not written as the take."},
        {"out.MP3", 48000, 2, "MP3 is encoded from the leveled file, not written as the take."},
        {"out.ogg", 48000, 2, use_pcm},
        {"out", 48000, 2, use_pcm},
        {".wav", 48000, 2, use_pcm},
        {"out.mp3", 48000, 0, non_zero}, // parameters are checked before the name
        {"out.ogg", 0, 2, non_zero},
    };
    for (const Case& c : cases) {
        const auto path = dir / c.name;
        const auto file = PcmFile::create(path, c.rate, c.channels);
        ASSERT_FALSE(file) << c.name;
        EXPECT_EQ(file.error().text(), "could not write " + path.string() + ": " + c.reason) << c.name;
        // A refused call must leave no empty file behind, so the checks have to come before the
        // file is created.
        EXPECT_FALSE(std::filesystem::exists(path)) << c.name;
    }
}

TEST(PcmFile, PicksTheWriterFromTheExtension) {
    struct Case {
        const char* name;
        const char* codec;
    };
    const Case cases[] = {
        {"take.wav", "pcm_s24le"},
        {"take.WAVE", "pcm_s24le"},
        {"take.aif", "pcm_s24be"},
        {"take.aiff", "pcm_s24be"},
        {"take.flac", "flac"},
    };
    for (const Case& c : cases) {
        TempDir dir;
        const auto path = dir / c.name;
        const auto signal = test_signal(4096, 2);
        auto file = PcmFile::create(path, 48000, 2);
        ASSERT_TRUE(file) << file.error().text();
        PcmFile moved = std::move(*file); // takes move to their disk-writer thread
        ASSERT_TRUE(moved.write_interleaved(signal));
        ASSERT_TRUE(std::move(moved).finalize());
        EXPECT_EQ(probe(path, "codec_name"), c.codec) << c.name;
        EXPECT_EQ(probe(path, "sample_rate"), "48000") << c.name;
        EXPECT_EQ(probe(path, "channels"), "2") << c.name;
        const auto decoded = decode_s24(path);
        ASSERT_EQ(decoded.size(), signal.size()) << c.name;
        // 24-bit PCM and FLAC are lossless, so the samples must match exactly, with no tolerance.
        // For example 0.5 scales to 4194303.5 and is stored as 4194304, and 1.5 is clamped to
        // 8388607.
        for (std::size_t i = 0; i < signal.size(); ++i) ASSERT_EQ(decoded[i], reference_pcm24(signal[i])) << c.name;
    }
}

// What an abandoned take leaves: WAV and AIFF state every frame written, FLAC keeps its whole
// blocks.
TEST(PcmFile, DroppedFilesStayReadable) {
    struct Case {
        const char* name;
        std::size_t frames;
    };
    // Of the 10000 frames written, FLAC keeps 8192; the remaining 1808 sit in the unfinished last
    // block, which a drop loses.
    for (const Case c : {Case{"take.wav", 10000}, Case{"take.aiff", 10000}, Case{"take.flac", 8192}}) {
        TempDir dir;
        const auto path = dir / c.name;
        {
            auto file = PcmFile::create(path, 44100, 2);
            ASSERT_TRUE(file);
            ASSERT_TRUE(file->write_interleaved(test_signal(10000, 2)));
        }
        // decode_s24 returns interleaved samples, two for each stereo frame.
        EXPECT_EQ(decode_s24(path).size(), c.frames * 2) << c.name;
    }
}

TEST(PcmFile, AKilledWriterLeavesAllButTheLastSecond) {
    // A writer killed outright (kill -9, a crash) never patches its header: the header it
    // states along the way has to carry the take.
    for (const char* name : {"take.wav", "take.aiff"}) {
        SCOPED_TRACE(name);
        TempDir dir;
        const auto path = dir / name;
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        // The child must never return into the test runner, or it would go on running tests as a
        // second process. SIGKILL also skips destructors, so PcmFile gets no chance to patch its
        // header as it does on a drop.
        if (child == 0) {
            auto file = PcmFile::create(path, 48000, 2);
            const std::vector<float> tenth = test_signal(4800, 2);
            // 55 writes of 4800 frames at 48000 Hz make 5.5 seconds. If create fails the loop does
            // not run, and the parent notices through the duration.
            for (int i = 0; file && i < 55; ++i) (void)file->write_interleaved(tenth);
            ::kill(::getpid(), SIGKILL);
            ::_exit(1);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        // Proves that the child died from the signal and did not reach _exit(1).
        ASSERT_TRUE(WIFSIGNALED(status));
        const auto soxi = vantorell_testing::run({"soxi", "-D", path.string()});
        ASSERT_EQ(soxi.exit_code, 0) << soxi.err;
        // The header may lag behind the 5.5 seconds written by at most one second, and it may not
        // claim more than was written.
        EXPECT_GE(std::stod(soxi.out), 4.5) << soxi.out;
        EXPECT_LE(std::stod(soxi.out), 5.5) << soxi.out;
    }
}

TEST(CreateBuffered, CreatesMissingFolders) {
    TempDir dir;
    const auto path = dir / "new" / "dir" / "take.aiff";
    auto created = create_buffered(path);
    ASSERT_TRUE(created) << created.error().text();
    EXPECT_EQ(created->path, path);
    const std::string bytes = "abc";
    ASSERT_TRUE(created->file.write({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()}));
    ASSERT_TRUE(created->file.close());
    EXPECT_EQ(read_file(path), "abc");
}

TEST(CreateBuffered, NamesTheFolderItCouldNotCreate) {
    TempDir dir;
    write_file(dir / "new", "a file, not a folder");
    const auto created = create_buffered(dir / "new" / "dir" / "take.aiff");
    ASSERT_FALSE(created);
    const auto* open = created.error().get<AudioError::Open>();
    ASSERT_NE(open, nullptr);
    // The error names the whole parent folder, neither the take nor the plain file "new" that
    // blocks the way; a folder beneath a plain file gives ENOTDIR.
    EXPECT_EQ(open->path, dir / "new" / "dir");
    EXPECT_EQ(open->source.code(), ENOTDIR);
    // rfind with position 0 tests for a prefix, so the system's own wording after the colon stays
    // out of the comparison.
    EXPECT_EQ(created.error().text().rfind("could not open " + (dir / "new" / "dir").string() + ": ", 0), 0u);
}

TEST(CreateBuffered, NamesTheFileItCouldNotCreate) {
    TempDir dir;
    std::filesystem::create_directory(dir / "take.wav"); // a folder where the file should go
    const auto created = create_buffered(dir / "take.wav");
    ASSERT_FALSE(created);
    const auto* open = created.error().get<AudioError::Open>();
    ASSERT_NE(open, nullptr);
    EXPECT_EQ(open->path, dir / "take.wav");
    // The default Replace mode reports EISDIR here; with Refuse a folder gives EEXIST instead, as
    // RefusingLeavesWhatIsThere expects.
    EXPECT_EQ(open->source.code(), EISDIR);
}

// A bare name has an empty parent path, which must not be taken for a folder to create.
TEST(CreateBuffered, BareNameGoesToTheCurrentFolder) {
    TempDir dir;
    const auto previous = std::filesystem::current_path();
    std::filesystem::current_path(dir.path());
    auto created = create_buffered("take.flac");
    // The current folder belongs to the whole process, so it is restored before the first
    // assertion can leave the test; otherwise later tests would run inside a removed folder.
    std::filesystem::current_path(previous);
    ASSERT_TRUE(created) << created.error().text();
    ASSERT_TRUE(created->file.close());
    EXPECT_TRUE(std::filesystem::exists(dir / "take.flac"));
    // The take is the single entry, so no stray folder was made beside it.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
}

TEST(CreateBuffered, TruncatesAnExistingFile) {
    TempDir dir;
    write_file(dir / "take.aiff", std::string(100000, 'x'));
    auto created = create_buffered(dir / "take.aiff");
    ASSERT_TRUE(created);
    ASSERT_TRUE(created->file.close());
    // Nothing was written before the close, so a size of 0 shows that opening alone discarded the
    // old 100000 bytes.
    EXPECT_EQ(std::filesystem::file_size(dir / "take.aiff"), 0u);
}

// Refusing: whatever is at the path as the file is made stays untouched; a device is written.
TEST(CreateBuffered, RefusingLeavesWhatIsThere) {
    TempDir dir;
    write_file(dir / "take.wav", "an earlier set");
    std::filesystem::create_symlink(dir / "take.wav", dir / "link.wav");
    std::filesystem::create_symlink(dir / "nowhere.wav", dir / "dangling.wav");
    std::filesystem::create_directory(dir / "folder.wav");
    struct Case { std::filesystem::path path; int error; };
    // An error of 0 means that the call must succeed: a device is opened despite existing, and a
    // missing folder is still created in Refuse mode.
    const Case cases[] = {
        {dir / "take.wav", EEXIST},
        {dir / "link.wav", EEXIST},
        {dir / "dangling.wav", EEXIST},
        {dir / "folder.wav", EEXIST},
        {"/dev/null", 0},
        {dir / "new" / "take.wav", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        auto created = create_buffered(c.path, OnExisting::Refuse);
        if (c.error == 0) {
            ASSERT_TRUE(created) << created.error().text();
            ASSERT_TRUE(created->file.close());
            continue;
        }
        ASSERT_FALSE(created);
        const auto* open = created.error().get<AudioError::Open>();
        ASSERT_NE(open, nullptr);
        EXPECT_EQ(open->source.code(), c.error);
    }
    EXPECT_EQ(read_file(dir / "take.wav"), "an earlier set");
    // Following the dangling link would have created its target.
    EXPECT_FALSE(std::filesystem::exists(dir / "nowhere.wav"));
    EXPECT_EQ(std::filesystem::file_size(dir / "new" / "take.wav"), 0u);
}

// Writes of every size around the buffer's land in order.
TEST(BufferedFile, KeepsTheOrderOfWritesOfAnySize) {
    TempDir dir;
    auto created = create_buffered(dir / "bytes");
    ASSERT_TRUE(created);
    std::string expected;
    std::uint8_t next = 0;
    // The first two sizes add up to exactly 8192, one full buffer. After that a single byte is
    // waiting when an 8192-byte write arrives, and it must reach the file first. 20000 and 16384
    // exceed the buffer, and 0 must change nothing.
    for (const std::size_t size : {1u, 8191u, 1u, 8192u, 3u, 20000u, 8190u, 0u, 5u, 16384u}) {
        std::vector<std::uint8_t> chunk(size);
        // The counter wraps from 255 to 0 and runs on across chunks, so a chunk that is lost or
        // swapped shows up as a break in the sequence.
        for (auto& byte : chunk) byte = next++;
        expected.append(chunk.begin(), chunk.end());
        ASSERT_TRUE(created->file.write(chunk));
    }
    const std::uint8_t patch[] = {'P', 'Q'};
    // The patch covers bytes 8190 and 8191, the end of the first 8192 bytes, while later data may
    // still be buffered. That data has to be flushed to its own place first.
    ASSERT_TRUE(created->file.write_at(8190, patch));
    expected[8190] = 'P';
    expected[8191] = 'Q';
    const std::uint8_t tail[] = {'!'};
    ASSERT_TRUE(created->file.write(tail)); // appending continues at the end
    expected += '!';
    ASSERT_TRUE(created->file.close());
    EXPECT_EQ(read_file(dir / "bytes"), expected);
}

TEST(BufferedFile, ReportsAFullDisk) {
    if (!std::filesystem::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
    // On Linux this device opens normally but fails writes with ENOSPC.
    const int fd = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // The BufferedFile now owns the descriptor, so the test does not close it itself.
    BufferedFile file(fd);
    const std::vector<std::uint8_t> bytes(100, 1);
    ASSERT_TRUE(file.write(bytes)); // still in the buffer
    // 100 bytes fit in the buffer, so the failure first appears when close flushes them. A caller
    // that ignored this result would miss the loss.
    const auto closed = file.close();
    ASSERT_FALSE(closed);
    EXPECT_EQ(closed.error().code(), ENOSPC);
}

} // namespace
} // namespace vantorell_audio::write
