// The Identify tab as a user meets it: the naming and index buttons, the folder field, the lines.
#include <gtest/gtest.h>

#include "ui/gui_testing.h"

namespace vantorell_ui::gui_testing {
namespace {

using vantorell_testing::TempDir;

class IdentifyTab : public ::testing::Test {
protected:
    void SetUp() override { VANTORELL_REQUIRE_X(x_); }

    // Opens the program on the Identify tab.
    std::unique_ptr<Desktop> open(std::map<std::string, std::string> env = {}) {
        env.try_emplace("VANTORELL_LIBRARY", library_.string());
        auto app = std::make_unique<Desktop>(x_, dir_.path(), DesktopOptions{.env = env});
        EXPECT_TRUE(app->ready()) << app->log();
        EXPECT_TRUE(app->click("tab:Identify"));
        EXPECT_TRUE(wait_until([&] { return app->widget("Name the tracks").has_value(); }));
        return app;
    }

    // Replaces the music folder field's text.
    static void set_folder(Desktop& app, const std::string& text) {
        ASSERT_TRUE(app.click("library-dir"));
        ASSERT_TRUE(app.key("ctrl+a"));
        ASSERT_TRUE(app.key("BackSpace"));
        if (!text.empty()) {
            ASSERT_TRUE(app.type(text));
        }
        ASSERT_TRUE(app.key("Return"));
    }

    TempDir dir_;
    fs::path library_ = dir_.path() / "library.vantorell";
    Xvfb x_{dir_.path()};
};

TEST_F(IdentifyTab, WithoutATakeNamingAsksForOne) {
    auto app = open();
    const auto name = app->widget("take-name");
    ASSERT_TRUE(name);
    EXPECT_EQ(name->label, "no take yet");
    const auto cost = app->widget("cost");
    ASSERT_TRUE(cost);
    EXPECT_EQ(cost->label, "One request per record. Twelve records is about $0.06 at $5 per 1,000.");
    ASSERT_TRUE(app->click("Name the tracks"));
    ASSERT_TRUE(wait_until([&] { return app->status() == "record a take first"; })) << app->status().value_or("");
    EXPECT_FALSE(app->widget("job-label"));
    const auto database = app->widget("database");
    ASSERT_TRUE(database);
    EXPECT_EQ(database->label, "Database  " + library_.string());
}

TEST_F(IdentifyTab, AFolderOfSpacesIsStoredEmpty) {
    auto app = open();
    set_folder(*app, "   ");
    ASSERT_TRUE(wait_until([&] {
        const auto field = app->widget("library-dir");
        return field && field->value == "";
    }));
    ASSERT_TRUE(app->click("Index"));
    ASSERT_TRUE(wait_until([&] { return app->status() == "choose the folder you play from"; }))
        << app->status().value_or("");
    EXPECT_FALSE(app->widget("job-label"));
}

}  // namespace
}  // namespace vantorell_ui::gui_testing
