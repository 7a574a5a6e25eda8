// The helper's five commands end to end on a real headless sway of each
// release, against a Qt window that reports what reaches it, foot, and the
// wl-clipboard tools.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <memory>
#include <thread>

#include "picture.h"
#include "sandbox.h"
#include "sway_test_support.h"

namespace velm::test {
namespace {

using std::chrono::milliseconds;

class HelperOnSway : public testing::TestWithParam<Release> {
protected:
    // One sway per release for the whole suite.
    static void TearDownTestSuite() { sways_.clear(); }
    void SetUp() override {
        auto& sway = sways_[GetParam()];
        if (!sway) sway = std::make_unique<Sway>(std::vector<OutputSpec>{OutputSpec{}}, "", GetParam());
        sway_ = sway.get();
        if (!sway_->ok()) GTEST_SKIP() << "no headless sway: " << sway_->error();
    }

    // Opens the probe window and waits until it holds the focus.
    void openProbe() {
        auto env = sway_->clientEnv();
        env["QT_QPA_PLATFORM"] = "wayland";
        probe_ = std::make_unique<Background>(std::vector<std::string>{VELM_REPORT_WINDOW, "#3366cc"}, env, log());
        const std::string ready = "ready " + std::to_string(sway_->width()) + " " + std::to_string(sway_->height());
        ASSERT_TRUE(waitForLine(log(), ready, std::chrono::seconds(20))) << "the window never filled the output with the focus";
    }
    std::string log() const { return dir_.path() + "/events"; }
    Captured helper(const std::vector<std::string>& args) { return runHelper(*sway_, args); }

    static inline std::map<Release, std::unique_ptr<Sway>> sways_;
    Sway* sway_ = nullptr;
    TempDir dir_;
    std::unique_ptr<Background> probe_;
};

TEST_P(HelperOnSway, PointerCommandsArriveAtTheirCoordinates) {
    openProbe();
    struct Case {
        std::vector<std::string> args;
        std::string line;
        std::string seen;
    };
    const std::vector<Case> cases = {
        {{"move", "300", "400"}, "move ok: 300.0,400.0", "move 300 400"},
        {{"move", "301.6", "399.4"}, "move ok: 301.6,399.4", "move 302 399"},
        {{"click", "310", "410"}, "click ok: left @ 310.0,410.0", "release left 310 410"},
        {{"click", "320", "420", "right"}, "click ok: right @ 320.0,420.0", "press right 320 420"},
        {{"click", "330", "430", "double"}, "click ok: double @ 330.0,430.0", "double left 330 430"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args[1]);
        const auto r = helper(c.args);
        EXPECT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(r.out, c.line + "\n");
        EXPECT_TRUE(waitForLine(log(), c.seen)) << "the window did not see: " << c.seen;
    }
}

TEST_P(HelperOnSway, TwentyQuickClicksAllArrive) {
    openProbe();
    for (int i = 0; i < 20; ++i) {
        const auto r = helper({"click", std::to_string(500 + i), "500"});
        ASSERT_EQ(r.exitCode, 0) << r.err;
    }
    int presses = 0;
    // The last release arrives last; then every press before it is in the log.
    ASSERT_TRUE(waitForLine(log(), "release left 519 500"));
    for (const auto& line : readLines(log()))
        if (line.rfind("press left ", 0) == 0) ++presses;
    EXPECT_EQ(presses, 20);
}

TEST_P(HelperOnSway, KeyChordsArriveWithTheirModifiers) {
    openProbe();
    // Key positions as Linux input codes, and the modifiers the window saw.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"cmd+shift+4", "key 5 shift,meta"},
        {"ctrl+a", "key 30 ctrl"},
        {"option+f", "key 33 alt"},
        {"return", "key 28 -"},
    };
    for (const auto& [spec, seen] : cases) {
        SCOPED_TRACE(spec);
        const auto r = helper({"key", spec});
        EXPECT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(r.out, "key ok: " + spec + "\n");
        EXPECT_TRUE(waitForLine(log(), seen)) << "the window did not see: " << seen;
    }
}

// CJK, a combining mark (e + U+0301) and an emoji: three grapheme clusters and a space.
const std::string MIXED = "\xe6\xbc\xa2\xe5\xad\x97 e\xcc\x81\xf0\x9f\x98\x80";

TEST_P(HelperOnSway, TypePastesIntoAQtFieldAndTheCustomersTextsStayServed) {
    customerCopies(*sway_, "customer clipboard", false);
    customerCopies(*sway_, "customer primary", true);
    openProbe();

    const auto r = helper({"type", MIXED});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "type ok (paste): 5 chars\n");
    EXPECT_TRUE(waitForLine(log(), "text " + MIXED)) << "the field did not get the text";

    // The helper has exited; a keeper serves what the customer had.
    EXPECT_EQ(pasted(*sway_, false), "customer clipboard");
    EXPECT_EQ(pasted(*sway_, true), "customer primary");
    EXPECT_EQ(keepersOf(*sway_).size(), 1u);

    // A second type takes over from the first keeper instead of adding one.
    ASSERT_EQ(helper({"type", "again"}).exitCode, 0);
    EXPECT_TRUE(waitForLine(log(), "text " + MIXED + "again"));
    EXPECT_EQ(pasted(*sway_, false), "customer clipboard");
    EXPECT_EQ(pasted(*sway_, true), "customer primary");
    EXPECT_EQ(keepersOf(*sway_).size(), 1u);
}

TEST_P(HelperOnSway, TypePastesIntoFoot) {
    const std::string out = dir_.path() + "/foot.out", ready = dir_.path() + "/foot.ready";
    // The shell says when it reads; the line it reads is the paste, ended by the Return we send.
    const std::string script = "printf ready > '" + ready + "'; IFS= read -r line; printf %s \"$line\" > '" + out + "'";
    auto env = sway_->clientEnv();
    Background foot({"foot", "--", "sh", "-c", script}, env, dir_.path() + "/foot.log");
    ASSERT_TRUE(waitForLine(ready, "ready", std::chrono::seconds(20))) << "foot did not start";
    // The window is mapped and focused once its first frame is drawn; the shell can be faster.
    std::this_thread::sleep_for(milliseconds(300));

    const auto r = helper({"type", MIXED});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    ASSERT_EQ(helper({"key", "return"}).exitCode, 0);
    EXPECT_TRUE(waitForLine(out, MIXED)) << "foot did not get the text";
}

// The picture at `path` has the output's size and the window's colour at (x, y).
void expectPaintedOutput(const std::string& path, int x, int y, int width, int height) {
    const auto picture = readPng(path);
    ASSERT_TRUE(picture) << "no PNG at " << path;
    EXPECT_EQ(picture->width, width);
    EXPECT_EQ(picture->height, height);
    EXPECT_EQ(picture->at(x, y), (std::array<int, 3>{0x33, 0x66, 0xcc}));
}

TEST_P(HelperOnSway, ShotIsTheOutputWithThePaintedWindow) {
    openProbe();
    const std::string out = dir_.path() + "/shot.png";
    Launch launch;
    launch.argv = {binDir() + "/screencapture", "-x", "-t", "png", out};
    launch.env = sway_->clientEnv();
    const auto r = runCaptured(launch);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    expectPaintedOutput(out, 640, 300, sway_->width(), sway_->height());
}

TEST_P(HelperOnSway, ShotThroughTheHelperAtItsFixedPath) {
    if (auto why = Sandbox::unavailableReason()) GTEST_SKIP() << *why;
    openProbe();
    const std::string out = dir_.path() + "/helper-shot.png";
    Sandbox box;
    box.bind(binDir() + "/screencapture", "/usr/sbin/screencapture")
        .bind(sway_->runtimeDir(), sway_->runtimeDir(), true)
        .bind(dir_.path(), dir_.path(), true);
    Launch launch;
    launch.argv = {binDir() + "/velm-gui-helper", "shot", out};
    launch.env = sway_->clientEnv();
    const auto r = box.run(launch);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "shot ok: " + out + "\n");
    expectPaintedOutput(out, 100, 100, sway_->width(), sway_->height());
}

INSTANTIATE_TEST_SUITE_P(Release, HelperOnSway, testing::ValuesIn(RELEASES),
                         [](const auto& release) { return releaseName(release.param); });

}  // namespace
}  // namespace velm::test
