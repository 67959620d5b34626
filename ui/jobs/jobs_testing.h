// Helpers for tests of the background jobs: waiting for a job's messages and pointing the jobs
// at a library file of the test's own.
#pragma once

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "testing/testing.h"
#include "ui/jobs/jobs.h"

namespace vantorell_ui::jobs::testing {

// Every message of a job up to and including its final one, drained as the window does. Gives up
// (and fails the test) after `limit`, which only a hung job reaches.
inline std::vector<JobUpdate> collect(Job& job, std::chrono::seconds limit = std::chrono::seconds(600)) {
    std::vector<JobUpdate> all;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        for (auto& update : job.drain()) all.push_back(std::move(update));
        if (!all.empty() && is_final(all.back())) return all;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ADD_FAILURE() << "the job sent no final message";
    return all;
}

// The final message, checked to be the only one and the last.
template <class Final>
const Final& final_of(const std::vector<JobUpdate>& updates) {
    int finals = 0;
    for (const auto& u : updates) finals += is_final(u) ? 1 : 0;
    EXPECT_EQ(finals, 1);
    static const Final none{};
    if (updates.empty()) return none;
    const auto* final = std::get_if<Final>(&updates.back());
    EXPECT_NE(final, nullptr) << "the last message is of another kind";
    if (const auto* failed = std::get_if<Failed>(&updates.back())) ADD_FAILURE() << "Failed: " << failed->text;
    return final != nullptr ? *final : none;
}

// The texts of the Progress messages.
inline std::vector<std::string> progress_texts(const std::vector<JobUpdate>& updates) {
    std::vector<std::string> texts;
    for (const auto& u : updates) {
        if (const auto* p = std::get_if<Progress>(&u)) texts.push_back(p->text);
    }
    return texts;
}

using vantorell_testing::EnvOverride;

// Points the jobs at `library` as their library file.
class LibraryOverride : public EnvOverride {
public:
    explicit LibraryOverride(const std::filesystem::path& library) : EnvOverride("VANTORELL_LIBRARY", library.string()) {}
};

// A reply of the recognition service that names a record.
inline nlohmann::json answer(const char* artist, const char* title) {
    return {{"status", 200},
            {"body", nlohmann::json{{"status", "success"},
                                    {"result", {{"artist", artist}, {"title", title}, {"timecode", "00:30"}, {"score", 80}}}}
                         .dump()}};
}

// Three minute-long sections of chords that share no pitch class, 22050 Hz stereo: three records
// to the hand-over finder.
inline void make_three_records(const std::filesystem::path& path) {
    using vantorell_testing::quote;
    const char* chords[] = {"sine 261.63 sine 329.63 sine 392", "sine 369.99 sine 466.16 sine 554.37",
                            "sine 293.66 sine 349.23 sine 440"};
    std::string parts;
    for (int i = 0; i < 3; ++i) {
        const auto part = path.parent_path() / fmt::format("part{}.wav", i);
        vantorell_testing::must(fmt::format("sox -n -r 22050 -c 2 -b 16 {} synth 60 {} channels 2 gain -n -6",
                                            quote(part.string()), chords[i]));
        parts += " " + quote(part.string());
    }
    vantorell_testing::must(fmt::format("sox{} {}", parts, quote(path.string())));
}

}  // namespace vantorell_ui::jobs::testing
