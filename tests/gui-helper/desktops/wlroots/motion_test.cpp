// What sway makes of the helper's virtual pointer, beside the points of the
// conformance table: on sways with outputs at scale 2, of mixed scales, at a
// negative origin or turned, a `move` that brings the pointer from another
// window is a motion at that output's own point for a plain Wayland client,
// and the same move again, the pointer already there, is a motion there again.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

#include <nlohmann/json.hpp>

#include "files.h"
#include "headless_desktops.h"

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

// Where sway shows the window of process `pid` (x, y, width, height in the layout).
std::optional<std::array<int, 4>> placeIn(const nlohmann::json& node, int pid) {
    if (node.value("pid", -1) == pid) {
        const auto& r = node["rect"];
        return std::array<int, 4>{r["x"], r["y"], r["width"], r["height"]};
    }
    for (const char* children : {"nodes", "floating_nodes"})
        for (const auto& child : node.value(children, nlohmann::json::array()))
            if (auto found = placeIn(child, pid)) return found;
    return std::nullopt;
}

class MotionOnSway : public testing::TestWithParam<std::tuple<Release, Arrangement>> {
protected:
    void SetUp() override {
        const auto& [release, arrangement] = GetParam();
        DesktopSetup setup;
        setup.outputs = arrangement.outputs;
        desktop_ = std::make_unique<HeadlessSway>(release, setup);
        if (!desktop_->error().empty()) GTEST_SKIP() << desktop_->error();
        const Sway& sway = desktop_->sway();
        // The layout's top-left, from which points count.
        for (const auto& p : arrangement.places) {
            left_ = std::min(left_, p[0]);
            top_ = std::min(top_, p[1]);
        }
        // One window on each output, each in its own colour, tiled over it.
        for (std::size_t i = 0; i < arrangement.outputs.size(); ++i) {
            ASSERT_EQ(sway.message({"focus", "output", "HEADLESS-" + std::to_string(i + 1)}).exitCode, 0);
            logs_.push_back(dir_.path() + "/window" + std::to_string(i + 1));
            windows_.push_back(std::make_unique<Background>(
                std::vector<std::string>{binDir() + "/velm_test_pointer_window", COLOURS[i]}, desktop_->env(),
                logs_.back()));
            const auto& p = arrangement.places[i];
            ASSERT_TRUE(saw(i, "ready " + std::to_string(p[2]) + " " + std::to_string(p[3]), std::chrono::seconds(20)));
            const int pid = windows_.back()->pid();
            ASSERT_TRUE(eventually([&] {
                const auto tree = nlohmann::json::parse(sway.message({"-t", "get_tree"}).out, nullptr, false);
                return !tree.is_discarded() && placeIn(tree, pid) == p;
            })) << "sway did not show window " << i + 1 << " over its output";
        }
    }

    // Point (x, y) of the layout as a position of the output's place `p`.
    std::string at(const std::array<int, 4>& p, int x, int y) const {
        return std::to_string(x - (p[0] - left_)) + " " + std::to_string(y - (p[1] - top_));
    }
    // Whether window `i` has said `line`; what it said otherwise.
    testing::AssertionResult saw(std::size_t i, const std::string& line,
                                 std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
        if (eventually([&] { return times(i, line) > 0; }, limit)) return testing::AssertionSuccess();
        return testing::AssertionFailure() << "window " << i + 1 << " said " << testing::PrintToString(readLines(logs_[i]));
    }
    long times(std::size_t i, const std::string& line) const {
        const auto lines = readLines(logs_[i]);
        return std::count(lines.begin(), lines.end(), line);
    }
    Captured helper(const std::vector<std::string>& args) const {
        std::vector<std::string> argv = {binDir() + "/velm-gui-helper"};
        argv.insert(argv.end(), args.begin(), args.end());
        return runCaptured({argv, desktop_->env(), {}, std::chrono::seconds(30)});
    }

    TempDir dir_;
    std::unique_ptr<HeadlessSway> desktop_;
    std::vector<std::string> logs_;
    std::vector<std::unique_ptr<Background>> windows_;
    int left_ = 0, top_ = 0;
};

TEST_P(MotionOnSway, AMoveIsAMotionFromAnotherWindowAndWhereThePointerIs) {
    const auto& places = std::get<1>(GetParam()).places;
    for (std::size_t i = 0; i < places.size(); ++i) {
        SCOPED_TRACE("output " + std::to_string(i + 1));
        const auto& p = places[i];
        const int x = p[0] - left_ + p[2] / 4 + 3, y = p[1] - top_ + p[3] / 3 + 1;
        // The pointer comes from another window (or from nowhere): still a motion to the point there.
        const auto moved = helper({"move", std::to_string(x), std::to_string(y)});
        EXPECT_EQ(moved.exitCode, 0) << moved.err;
        const std::string motion = "move " + at(p, x, y);
        EXPECT_TRUE(saw(i, motion));
        // The same move again, the pointer already there: a motion there again.
        const auto before = times(i, motion);
        EXPECT_EQ(helper({"move", std::to_string(x), std::to_string(y)}).exitCode, 0);
        EXPECT_TRUE(eventually([&] { return times(i, motion) > before; })) << saw(i, "a second motion").message();
    }
}

INSTANTIATE_TEST_SUITE_P(Sway, MotionOnSway, testing::Combine(testing::ValuesIn(RELEASES), testing::ValuesIn(ARRANGEMENTS)),
                         [](const auto& p) { return releaseName(std::get<0>(p.param)) + std::get<1>(p.param).name; });

}  // namespace
}  // namespace velm::test
