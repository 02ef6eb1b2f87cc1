// The progress the command line shows: on a terminal a line redrawn in place, with rate and time
// left, closed before what follows; with JSON one line a second and the last state; off, nothing.
#include <cstdio>

#include <nlohmann/json.hpp>

#include "agent/progress_display.h"
#include <gtest/gtest.h>

namespace {

// Runs updates at the given seconds (done of 100 blocks of 1 MB), closes, and returns what was written.
std::string Shown(agent::ProgressDisplay::Mode mode, const std::vector<std::pair<double, uint64_t>>& updates) {
    FILE* out = tmpfile();
    double now = 0;
    {
        agent::ProgressDisplay display("backup", mode, out, [&] { return now; });
        agent::Progress callback = display.Callback(1000000);
        EXPECT_EQ(callback == nullptr, mode == agent::ProgressDisplay::Mode::Off);
        for (auto [at, done] : updates) {
            now = at;
            if (callback) callback(done, 100);
        }
        display.Close();
    }
    std::string text(4096, '\0');
    rewind(out);
    text.resize(fread(text.data(), 1, text.size(), out));
    fclose(out);
    return text;
}

TEST(ProgressDisplayTest, Terminal_RedrawnInPlaceWithRateAndTimeLeft_ClosedByANewline) {
    const std::string shown =
        Shown(agent::ProgressDisplay::Mode::Terminal, {{0.0, 0}, {0.01, 1}, {1.0, 10}, {2.0, 20}, {2.05, 100}});
    // Drawn at 0, 1 and 2 s (0.01 s is too soon after the first) and at the end.
    EXPECT_EQ(std::count(shown.begin(), shown.end(), '\r'), 4) << shown;
    EXPECT_NE(shown.find(" 20% 20/100 blocks  10.0 MB/s  0:08 left"), std::string::npos) << shown;
    EXPECT_NE(shown.find("100% 100/100 blocks"), std::string::npos) << shown;
    EXPECT_EQ(shown.back(), '\n');
    EXPECT_EQ(std::count(shown.begin(), shown.end(), '\n'), 1) << "one line, closed once";
}

TEST(ProgressDisplayTest, JsonLines_OneASecondAndTheLast) {
    const std::string shown = Shown(agent::ProgressDisplay::Mode::JsonLines,
                                    {{0.2, 1}, {0.9, 5}, {1.0, 10}, {1.5, 15}, {2.1, 21}, {2.2, 100}, {2.3, 100}});
    std::vector<nlohmann::json> lines;
    size_t start = 0;
    for (size_t end = shown.find('\n'); end != std::string::npos; start = end + 1, end = shown.find('\n', start)) {
        lines.push_back(nlohmann::json::parse(shown.substr(start, end - start)));
    }
    ASSERT_EQ(lines.size(), 3u) << shown;
    EXPECT_EQ(lines[0]["done_blocks"], 10);
    EXPECT_EQ(lines[0]["progress"], "backup");
    EXPECT_DOUBLE_EQ(lines[0]["bytes_per_s"].get<double>(), 10e6);
    EXPECT_DOUBLE_EQ(lines[0]["seconds_left"].get<double>(), 9);
    EXPECT_EQ(lines[1]["done_blocks"], 21);
    EXPECT_EQ(lines[2]["done_blocks"], 100);
    EXPECT_EQ(lines[2]["total_blocks"], 100);
}

TEST(ProgressDisplayTest, Off_NothingShown) {
    EXPECT_EQ(Shown(agent::ProgressDisplay::Mode::Off, {{0, 0}, {5, 100}}), "");
}

}  // namespace
