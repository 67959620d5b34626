// Every control keeps its place from the frame it first appears in: the first frame of a tab, of
// a take opened from the Sets tab and of a take that starts is laid out as the frames after it,
// so that a click aimed at a control right after the window changed lands on it. The program logs
// every frame's description (VANTORELL_UI_PROBE_LOG), so that the first one is seen too.
#include <gtest/gtest.h>

#include "capture/pulse_testing.h"
#include "library/export.h"
#include "ui/testing/gui_testing.h"

namespace vantorell_ui::gui_testing {
namespace {

using vantorell_capture::virtual_devices::PulseServer;
using vantorell_testing::must;
using vantorell_testing::quote;
using vantorell_testing::TempDir;

using PlaceMap = std::map<std::string, std::pair<double, double>>;

// Where each widget of a frame lies, by its id (or its label when it has none; the first of a
// label).
PlaceMap places(const nlohmann::json& doc) {
    PlaceMap at;
    for (const auto& w : doc["widgets"]) {
        std::string key = w.value("id", "");
        if (key.empty()) key = w.value("label", "");
        at.try_emplace(key, w.value("x", 0.0), w.value("y", 0.0));
    }
    return at;
}

// The widgets that `later` draws somewhere else than `first`, as "name: (x, y) then (x, y)".
std::vector<std::string> moved(const PlaceMap& first, const PlaceMap& later) {
    std::vector<std::string> out;
    for (const auto& [name, at] : first) {
        const auto it = later.find(name);
        if (it == later.end() || it->second == at) continue;
        out.push_back(fmt::format("{}: ({}, {}) then ({}, {})", name, at.first, at.second, it->second.first, it->second.second));
    }
    return out;
}

class Places : public ::testing::Test {
protected:
    void SetUp() override { VANTORELL_REQUIRE_X(x_); }

    // The first frame logged from index `from` on for which `holds` is true.
    static std::optional<nlohmann::json> first_frame(const Desktop& app, std::size_t from,
                                                     const std::function<bool(const nlohmann::json&)>& holds) {
        const auto frames = app.frame_log();
        for (std::size_t i = from; i < frames.size(); ++i) {
            if (holds(frames[i])) return frames[i];
        }
        return std::nullopt;
    }

    // The first frame logged from `from` on for which `holds` is true draws every widget where the
    // settled frame after it does, once `settled` holds too.
    static void expect_first_frame_as_later(const Desktop& app, std::size_t from, const std::string& what,
                                            const std::function<bool(const nlohmann::json&)>& holds,
                                            const std::function<bool(const nlohmann::json&)>& settled) {
        const auto later = app.settled_probe([&](const nlohmann::json& doc) { return holds(doc) && settled(doc); });
        ASSERT_TRUE(later) << what << ": never settled";
        const auto first = first_frame(app, from, holds);
        ASSERT_TRUE(first) << what << ": no frame logged";
        const auto shifts = moved(places(*first), places(*later));
        EXPECT_TRUE(shifts.empty()) << what << ": frame " << (*first)["frame"] << " then the settled frame moved "
                                    << fmt::format("{}", fmt::join(shifts, "; "));
    }

    TempDir dir_;
    Xvfb x_{dir_.path()};
};

TEST_F(Places, TheFirstFrameOfEachTabAndOfAnOpenedTakeIsLaidOutAsTheNext) {
    const fs::path takes = dir_.path() / "home" / "Music" / "Vantorell";
    fs::create_directories(takes);
    // Enough takes that the list scrolls: the one opened lies at its end.
    for (int i = 1; i <= 9; ++i) {
        const fs::path take = takes / fmt::format("set-{}.wav", i);
        must(fmt::format("sox -n -r 8000 -c 1 {} synth 4 sine 440 vol 0.3", quote(take.string())));
        ASSERT_TRUE(vantorell_library::exports::write_sidecars(take, sure_tracks(2, 2'000)));
    }
    Desktop app(x_, dir_.path(), {.env = {}, .frame_log = true});
    ASSERT_TRUE(app.ready()) << app.log();
    const auto tab_is = [](const std::string& name) {
        return [name](const nlohmann::json& doc) { return doc.value("tab", "") == name; };
    };
    const auto always = [](const nlohmann::json&) { return true; };

    for (const std::string tab : {"Tracks", "Sets", "Identify", "Record"}) {
        ASSERT_TRUE(app.settled_probe(always));
        const std::size_t from = app.frame_log().size();
        ASSERT_TRUE(show_tab(app, tab));
        expect_first_frame_as_later(app, from, "the " + tab + " tab", tab_is(tab), always);
    }

    // The last take of the list, opened: the Tracks tab with its waveform.
    ASSERT_TRUE(show_tab(app, "Sets"));
    ASSERT_TRUE(app.settled_probe([](const nlohmann::json& doc) { return Desktop::find_widget(doc, "set-open:8").has_value(); }));
    const std::size_t from = app.frame_log().size();
    ASSERT_TRUE(open_take(app, 8));
    expect_first_frame_as_later(app, from, "the opened take", tab_is("Tracks"), [](const nlohmann::json& doc) {
        return Desktop::find_widget(doc, "waveform").has_value() && Desktop::find_widget(doc, "Import history").has_value();
    });
}

class StartingTake : public Places {
protected:
    void SetUp() override {
        Places::SetUp();
        VANTORELL_REQUIRE_PULSE(pulse_);
    }
    PulseServer pulse_;
};

// Record: the meters, the switch under them, the tempo and every other control stay where they
// were before the take, in the take's first frame and after it.
TEST_F(StartingTake, NothingMovesWhenATakeStarts) {
    auto tone = PulseServer::start_playing("stereo_bus", 2, "synth 300 sine 1000 vol 0.5");
    Desktop app(x_, dir_.path(), {.env = {{"PULSE_SERVER", std::getenv("PULSE_SERVER")}}, .frame_log = true});
    ASSERT_TRUE(app.ready()) << app.log();
    // The mixer is heard before the take (the input's notes, which a take puts away, are gone).
    const auto idle = app.settled_probe([](const nlohmann::json& doc) {
        const auto button = Desktop::find_widget(doc, "record-stop");
        return button && button->label == "Record" && Desktop::find_widget(doc, "input-pair").has_value() &&
               !Desktop::find_widget(doc, "silent-note") && !Desktop::find_widget(doc, "levels-error");
    });
    ASSERT_TRUE(idle);
    const std::size_t from = app.frame_log().size();
    ASSERT_TRUE(click_until(app, "record-stop", [&] { return label_of(app, "record-stop") == "Stop"; }))
        << app.status().value_or("");
    const auto taking = [](const nlohmann::json& doc) {
        const auto button = Desktop::find_widget(doc, "record-stop");
        return button && button->label == "Stop";
    };
    const auto during = app.settled_probe([&](const nlohmann::json& doc) {
        const auto clock = Desktop::find_widget(doc, "clock");
        return taking(doc) && clock && clock->label >= "00:00:01";
    });
    ASSERT_TRUE(during);
    PlaceMap before = places(*idle);
    const auto shifts = moved(before, places(*during));
    EXPECT_TRUE(shifts.empty()) << "a take started and moved " << fmt::format("{}", fmt::join(shifts, "; "));
    const auto first = first_frame(app, from, taking);
    ASSERT_TRUE(first);
    const auto first_shifts = moved(places(*first), places(*during));
    EXPECT_TRUE(first_shifts.empty()) << "the take's first frame, then later: " << fmt::format("{}", fmt::join(first_shifts, "; "));
    ASSERT_TRUE(click_when_still(app, "record-stop"));
    ASSERT_TRUE(wait_until([&] { return label_of(app, "record-stop") == "Record"; }));
}

} // namespace
} // namespace vantorell_ui::gui_testing
