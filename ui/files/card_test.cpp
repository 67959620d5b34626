// The tracklist image drawn from the embedded fonts, read back with Pillow and tesseract.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "testing/testing.h"
#include "ui/files/card.h"

namespace vantorell_ui::card {
namespace {

namespace fs = std::filesystem;
using vantorell_testing::quote;
using vantorell_testing::TempDir;

// Debian's interpreter, where python3-pil installs Pillow (another python3 may come first on PATH).
constexpr const char* PYTHON = "/usr/bin/python3";

// Back-to-back tracks of one minute, numbered from 1: three of them from 0 end at 180,000 ms. An
// empty list gets length 0 without a call to back(), which needs an element.
vantorell_fingerprint::Tracklist tracks(std::size_t n, std::uint64_t first_start_ms = 0) {
    vantorell_fingerprint::Tracklist list;
    for (std::size_t i = 0; i < n; ++i) {
        vantorell_fingerprint::Segment s;
        s.artist = fmt::format("Artist {}", i + 1);
        s.title = fmt::format("Title {}", i + 1);
        s.start_ms = first_start_ms + i * 60000;
        s.end_ms = s.start_ms + 60000;
        list.segments.push_back(s);
    }
    list.mix_duration_ms = n == 0 ? 0 : list.segments.back().end_ms;
    return list;
}

// What Pillow sees in the image: size, mode, corner pixels, whether the time column holds the
// sky colour, and the rightmost inked column in a band of rows.
nlohmann::json inspect(const fs::path& png, int band_top = 0, int band_bottom = 0) {
    // Each row of the band is scanned from the right up to its first pixel that isn't background,
    // so `right` stays -1 for a blank band, as with the default 0 to 0. The sky check covers rows
    // 140 to 184 and columns 64 to 199, where the first start time is drawn.
    const std::string script = R"(
import json, sys
from PIL import Image
im = Image.open(sys.argv[1]); px = im.load(); w, h = im.size
top, bottom = int(sys.argv[2]), int(sys.argv[3])
bg = (5, 6, 13, 255)
right = -1
for y in range(top, min(bottom, h)):
    for x in range(w - 1, -1, -1):
        if px[x, y] != bg:
            right = max(right, x); break
sky = any(px[x, y][:3] == (110, 231, 255) for y in range(140, min(h, 185)) for x in range(64, 200))
print(json.dumps({"size": [w, h], "mode": im.mode, "format": im.format,
                  "corners": [list(px[0, 0]), list(px[w - 1, 0]), list(px[0, h - 1]), list(px[w - 1, h - 1])],
                  "sky": sky, "right": right}))
)";
    const auto result = vantorell_testing::run({PYTHON, "-c", script, png.string(), std::to_string(band_top),
                                                std::to_string(band_bottom)});
    EXPECT_EQ(result.exit_code, 0) << result.err;
    // With exceptions turned off, output that isn't JSON gives a discarded value, so the test
    // reports failed expectations and goes on.
    return nlohmann::json::parse(result.out, nullptr, false);
}

// tesseract's reading of the inverted, enlarged image (dark text on light reads best).
std::string read_text(const fs::path& png, const fs::path& folder) {
    // The helper image goes into `folder`, so a test that counts the files beside its card has to
    // pass another one.
    const fs::path light = folder / "light.png";
    vantorell_testing::must(fmt::format(
        "/usr/bin/python3 -c 'import sys; from PIL import Image, ImageOps; "
        "im = Image.open(sys.argv[1]).convert(\"RGB\"); im = ImageOps.invert(im); "
        "im.resize((im.width * 2, im.height * 2)).save(sys.argv[2])' {} {}",
        quote(png.string()), quote(light.string())));
    // One thread: tesseract's worker threads spin while they wait, which a busy machine pays dearly.
    return vantorell_testing::shell(fmt::format("OMP_THREAD_LIMIT=1 tesseract {} - --psm 6 2>/dev/null", quote(light.string()))).out;
}

// The cases sit on both sides of the limit: 18 lines end at 1024, the 19th segment adds 18 pixels
// for the overflow line, and 250 segments add nothing more.
TEST(TracklistImage, HeightFollowsTheTracksUpToEighteenLines) {
    struct Case {
        std::size_t segments;
        int height;
    };
    for (const Case c : {Case{0, 196}, Case{1, 242}, Case{18, 1024}, Case{19, 1042}, Case{250, 1042}}) {
        EXPECT_EQ(height_for(c.segments), c.height) << c.segments;
    }
}

// Covers a repeated ending, a stem that is nothing but the ending, a stem that isn't valid UTF-8,
// and a bare name, whose image must stay a bare name too.
TEST(TracklistImage, IsNamedAfterTheTakeWithoutTheLevelledEnding) {
    struct Case {
        const char* take;
        const char* image;
    };
    const Case cases[] = {
        {"/music/sets/set-3.wav", "/music/sets/set-3.tracklist.png"},
        {"/music/sets/set-3.leveled.wav", "/music/sets/set-3.tracklist.png"},
        {"/music/sets/set-3.leveled.leveled.mp3", "/music/sets/set-3.tracklist.png"},
        {"/music/sets/.leveled.wav", "/music/sets/set.tracklist.png"},
        {"/music/sets/\xff.wav", "/music/sets/set.tracklist.png"},
        {"take", "take.tracklist.png"},
    };
    for (const Case& c : cases) EXPECT_EQ(image_path(c.take), fs::path(c.image)) << c.take;
}

TEST(TracklistImage, OneTrackCardReadsBack) {
    TempDir dir;
    // 3,725,000 ms is 1 h, 2 min and 5 s, which the card must show as 01:02:05.
    auto list = tracks(1, 3725000);
    list.segments[0].artist = "Moodymann";
    list.segments[0].title = "Shades of Jae";
    // The "sets" folder doesn't exist yet, so this also checks that it gets created, and that the
    // image of a levelled copy takes the plain name.
    const auto written = write_tracklist_image(dir / "sets" / "set-3.leveled.wav", list, "  set-3 ", "5 Mar 2026");
    ASSERT_TRUE(written) << written.error();
    EXPECT_EQ(*written, dir / "sets" / "set-3.tracklist.png");
    const auto facts = inspect(*written);
    EXPECT_EQ(facts["format"], "PNG");
    EXPECT_EQ(facts["mode"], "RGBA");
    EXPECT_EQ(facts["size"], nlohmann::json::parse("[1080, 242]"));
    // No text reaches the corners, so they show the fill colour and that the image is opaque.
    for (const auto& corner : facts["corners"]) EXPECT_EQ(corner, nlohmann::json::parse("[5, 6, 13, 255]"));
    EXPECT_TRUE(facts["sky"].get<bool>());
    const std::string text = read_text(*written, dir.path());
    EXPECT_NE(text.find("01:02:05"), std::string::npos) << text;
    EXPECT_NE(text.find("Moodymann - Shades of Jae"), std::string::npos) << text;
    EXPECT_NE(text.find("5 Mar 2026"), std::string::npos) << text;
    EXPECT_TRUE(fs::is_empty(dir / "sets") == false);
    // Only the image is left in the folder: the temporary sibling was renamed over it.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir / "sets"), fs::directory_iterator()), 1);
}

// One track on each side of the limit. With 19, the last line must count the single track left out
// and its name must not appear; with 18, every track has its line and the word "more" must be
// missing.
TEST(TracklistImage, NineteenTracksDrawEighteenAndTheOverflowLine) {
    TempDir dir;
    const auto written = write_tracklist_image(dir / "set.wav", tracks(19), "set", "");
    ASSERT_TRUE(written) << written.error();
    EXPECT_EQ(inspect(*written)["size"], nlohmann::json::parse("[1080, 1042]"));
    const std::string text = read_text(*written, dir.path());
    EXPECT_NE(text.find("and 1 more"), std::string::npos) << text;
    EXPECT_NE(text.find("Artist 18 - Title 18"), std::string::npos) << text;
    EXPECT_EQ(text.find("Artist 19"), std::string::npos) << text;

    // Goes to the same path as the first card, so the size read back also shows that the old image
    // was replaced.
    const auto eighteen = write_tracklist_image(dir / "set.wav", tracks(18), "set", "");
    ASSERT_TRUE(eighteen);
    EXPECT_EQ(inspect(*eighteen)["size"], nlohmann::json::parse("[1080, 1024]"));
    EXPECT_EQ(read_text(*eighteen, dir.path()).find("more"), std::string::npos);
}

TEST(TracklistImage, ALongNameStopsAfterTheGlyphThatCrossesTheEdge) {
    TempDir dir;
    auto list = tracks(1);
    list.segments[0].artist.clear();
    // 79 letters and the tick make 80 characters, exactly MAX_CHARS, in 82 bytes. The limit on
    // characters can't shorten this line, so the right edge must. The title of 200 letters is over
    // both limits.
    list.segments[0].title = std::string(79, 'W') + "\u2713";  // the title alone, wider than the card
    const auto written = write_tracklist_image(dir / "set.wav", list, std::string(200, 'M'), "");
    ASSERT_TRUE(written) << written.error();
    // The track line (baseline 176) and the title line (baseline 78): ink ends within one glyph
    // past the edge, never at the canvas' right border.
    const int track_right = inspect(*written, 150, 186)["right"];
    // RIGHT_EDGE is 1032, so the last ink must lie between 993 and 1071. That is short of the
    // canvas' last column, 1079, where text merely clipped by the canvas would end.
    EXPECT_GT(track_right, RIGHT_EDGE - 40);
    EXPECT_LT(track_right, RIGHT_EDGE + 40);
    // Rows 30 to 89 hold the title alone: the subtitle is empty and the track line lies lower.
    const int title_right = inspect(*written, 30, 90)["right"];
    EXPECT_GT(title_right, RIGHT_EDGE - 50);
    EXPECT_LT(title_right, RIGHT_EDGE + 50);
}

TEST(TracklistImage, ASecondSaveReplacesTheFirstAndAFolderInTheWayFails) {
    TempDir dir;
    ASSERT_TRUE(write_tracklist_image(dir / "set.wav", tracks(1), "set", ""));
    const auto again = write_tracklist_image(dir / "set.wav", tracks(3), "set", "");
    ASSERT_TRUE(again);
    // 196 + 3 * 46 = 334, the height of the second card; the first one was 242.
    EXPECT_EQ(inspect(*again)["size"], nlohmann::json::parse("[1080, 334]"));
    vantorell_testing::write_file(dir / "file", "x");
    // A plain file stands where the take's folder should be, so creating the folder fails and the
    // system's own message comes back as the error.
    const auto blocked = write_tracklist_image(dir / "file" / "set.wav", tracks(1), "set", "");
    ASSERT_FALSE(blocked);
    EXPECT_EQ(blocked.error(), "Not a directory");
}

} // namespace
} // namespace vantorell_ui::card
