// Points are the layout's: on sways with outputs at scale 2, of mixed scales,
// at a negative origin or turned, a point reaches the window of the output
// that holds it at that output's own point, a point off every output goes to
// the nearest one, and pixel (x, y) of a shot shows what point (x, y) does.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

#include "headless_desktops.h"
#include "picture.h"
#include "sway_test_support.h"

namespace velm::test {
namespace {

struct Arrangement {
    std::string name;
    std::vector<OutputSpec> outputs;
    // Each output's place in the layout, in points (what sway makes of the above).
    std::vector<std::array<int, 4>> places;
};

const std::vector<Arrangement> ARRANGEMENTS = {
    {"Scale2", {{2560, 1600, 2, 0, 0}}, {{0, 0, 1280, 800}}},
    {"MixedScales", {{1280, 800, 1, 0, 0}, {2048, 1536, 2, 1280, 0}}, {{0, 0, 1280, 800}, {1280, 0, 1024, 768}}},
    {"NegativeOrigin", {{1024, 768, 1, -1024, -300}, {1280, 800, 1, 0, 0}}, {{-1024, -300, 1024, 768}, {0, 0, 1280, 800}}},
    {"Turned", {{1280, 800, 1, 0, 0, "90"}, {1280, 800, 1, 800, 0}}, {{0, 0, 800, 1280}, {800, 0, 1280, 800}}},
};

const std::vector<std::string> COLOURS = {"3366cc", "20c040"};
const std::vector<std::array<int, 3>> RGB = {{0x33, 0x66, 0xcc}, {0x20, 0xc0, 0x40}};

class PointsOnSway : public testing::TestWithParam<std::tuple<Release, Arrangement>> {
protected:
    void SetUp() override {
        const auto& [release, arrangement] = GetParam();
        sway_ = std::make_unique<Sway>(arrangement.outputs, "", release);
        if (!sway_->ok()) GTEST_SKIP() << "no headless sway: " << sway_->error();
        // The layout's top-left, from which points count.
        for (const auto& p : arrangement.places) {
            left_ = std::min(left_, p[0]);
            top_ = std::min(top_, p[1]);
            right_ = std::max(right_, p[0] + p[2]);
            bottom_ = std::max(bottom_, p[1] + p[3]);
        }
        // A keyboard and mouse on the seat, as the customer's desktop has.
        devices_ = std::make_unique<Background>(std::vector<std::string>{binDir() + "/velm_test_sway_devices"},
                                                sway_->clientEnv(), dir_.path() + "/devices");
        ASSERT_TRUE(waitForLine(dir_.path() + "/devices", "ready"));
        // One window on each output, each in its own colour, tiled over it.
        for (std::size_t i = 0; i < arrangement.outputs.size(); ++i) {
            ASSERT_TRUE(swayCommand(*sway_, "focus output HEADLESS-" + std::to_string(i + 1)));
            logs_.push_back(dir_.path() + "/window" + std::to_string(i + 1));
            windows_.push_back(std::make_unique<Background>(
                std::vector<std::string>{binDir() + "/velm_test_pointer_window", COLOURS[i]}, sway_->clientEnv(),
                logs_.back()));
            const auto& p = arrangement.places[i];
            ASSERT_TRUE(waitForLine(logs_.back(), "ready " + std::to_string(p[2]) + " " + std::to_string(p[3]),
                                    std::chrono::seconds(20)))
                << "window " << i + 1 << " said " << testing::PrintToString(readLines(logs_.back()));
            const int pid = windows_.back()->pid();
            ASSERT_TRUE(eventually([&] { return windowPlace(*sway_, pid) == p; }))
                << "sway did not show window " << i + 1 << " over its output";
        }
    }

    // Point (x, y) of the layout as a position of the output's place `p`.
    std::string at(const std::array<int, 4>& p, int x, int y) const {
        return std::to_string(x - (p[0] - left_)) + " " + std::to_string(y - (p[1] - top_));
    }

    // Whether window `i` has seen `line`; what it saw otherwise.
    testing::AssertionResult saw(std::size_t i, const std::string& line) const {
        if (waitForLine(logs_[i], line)) return testing::AssertionSuccess();
        return testing::AssertionFailure() << "window " << i + 1 << " saw " << testing::PrintToString(readLines(logs_[i]));
    }

    TempDir dir_;
    std::unique_ptr<Sway> sway_;
    std::unique_ptr<Background> devices_;
    std::vector<std::string> logs_;
    std::vector<std::unique_ptr<Background>> windows_;
    int left_ = 0, top_ = 0, right_ = 0, bottom_ = 0;
};

TEST_P(PointsOnSway, EachPointReachesItsOutputAndTheShotShowsItThere) {
    const auto& places = std::get<1>(GetParam()).places;
    const std::string shot = dir_.path() + "/shot.png";
    Launch capture;
    capture.argv = {binDir() + "/screencapture", "-x", "-t", "png", shot};
    capture.env = sway_->clientEnv();
    const auto r = runCaptured(capture);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const auto picture = readPng(shot);
    ASSERT_TRUE(picture);
    EXPECT_EQ(picture->width, right_ - left_);
    EXPECT_EQ(picture->height, bottom_ - top_);

    for (std::size_t i = 0; i < places.size(); ++i) {
        SCOPED_TRACE("output " + std::to_string(i + 1));
        const auto& p = places[i];
        // Away from the window's text field, near the top and the left of the output.
        const int x = p[0] - left_ + p[2] / 4 + 3, y = p[1] - top_ + p[3] / 3 + 1;
        EXPECT_EQ(picture->at(x, y), RGB[i]);
        // The pointer comes from another window: still a motion to the point there.
        const auto moved = runHelper(*sway_, {"move", std::to_string(x), std::to_string(y)});
        EXPECT_EQ(moved.exitCode, 0) << moved.err;
        EXPECT_TRUE(saw(i, "move " + at(p, x, y)));
        // The same move again, the pointer already there: a motion there again.
        const auto times = [&] {
            const auto lines = readLines(logs_[i]);
            return std::count(lines.begin(), lines.end(), "move " + at(p, x, y));
        };
        const auto before = times();
        EXPECT_EQ(runHelper(*sway_, {"move", std::to_string(x), std::to_string(y)}).exitCode, 0);
        EXPECT_TRUE(eventually([&] { return times() > before; })) << saw(i, "a second motion").message();
        // The output's last point, then a click there.
        const int lastX = p[0] - left_ + p[2] - 1, lastY = p[1] - top_ + p[3] - 1;
        EXPECT_EQ(picture->at(lastX, lastY), RGB[i]);
        EXPECT_EQ(runHelper(*sway_, {"click", std::to_string(lastX), std::to_string(lastY)}).exitCode, 0);
        EXPECT_TRUE(saw(i, "press left " + at(p, lastX, lastY)));
    }
}

TEST_P(PointsOnSway, APointOffEveryOutputGoesToTheNearestOne) {
    const auto& places = std::get<1>(GetParam()).places;
    // Far beyond the first output's left edge, at its middle height.
    const auto& first = places.front();
    const int firstY = first[1] - top_ + first[3] / 2;
    EXPECT_EQ(runHelper(*sway_, {"click", "-5000", std::to_string(firstY)}).exitCode, 0);
    EXPECT_TRUE(saw(0, "press left " + at(first, first[0] - left_, firstY)));

    // Just below the last output's middle: in a hole of the layout or past
    // its bottom, nearest to that output's last row.
    const auto& last = places.back();
    const int lastX = last[0] - left_ + last[2] / 2;
    const std::string y = std::to_string(last[1] - top_ + last[3] + 10) + ".5";
    const auto r = runHelper(*sway_, {"click", std::to_string(lastX), y});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "click ok: left @ " + std::to_string(lastX) + ".0," + y + "\n");
    EXPECT_TRUE(saw(places.size() - 1, "press left " + at(last, lastX, last[1] - top_ + last[3] - 1)));
}

INSTANTIATE_TEST_SUITE_P(Sway, PointsOnSway,
                         testing::Combine(testing::ValuesIn(RELEASES),
                                          testing::ValuesIn(ARRANGEMENTS)),
                         [](const auto& p) {
                             return releaseName(std::get<0>(p.param)) + std::get<1>(p.param).name;
                         });

}  // namespace
}  // namespace velm::test
