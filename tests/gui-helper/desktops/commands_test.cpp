// The helper's pointer and key commands and screencapture, the same on every
// Wayland desktop that has its own way in (GNOME, KDE Plasma) of every release,
// against a real headless session with a Qt window on Wayland that reports
// what reaches it.
#include <gtest/gtest.h>


#include "headless_desktops.h"
#include "picture.h"

namespace velm::test {
namespace {

using std::chrono::seconds;

// The desktop entries KWin needs are written for the built programs. On a
// seat with a keyboard and mouse of its own our devices are taken in at once;
// on a bare one, clients first make their input objects for them.
std::vector<DesktopSpec> gnomeAndKde() {
    auto all = everyDesktop();
    std::erase_if(all, [](const DesktopSpec& d) { return d.kind != Kind::gnome && d.kind != Kind::kde; });
    return all;
}

class OnDesktop : public OnADesktop, public ::testing::WithParamInterface<DesktopSpec> {
protected:
    void SetUp() override { start(startDesktop(GetParam())); }
    // Why this row cannot be shown here, or nothing.
    std::optional<std::string> cannotCapture() const {
        if (auto why = desktop_->captureUnavailable()) return why;
        return knownFault(GetParam(), "shot");
    }
};

TEST_P(OnDesktop, MoveAndClicksArriveWhereAsked) {
    if (auto why = knownFault(GetParam(), "move")) GTEST_SKIP() << *why;
    auto r = helper({"move", "300", "200"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "move ok: 300.0,200.0\n");
    EXPECT_EQ(window_->line("move 300 200"), "move 300 200") << window_->said();

    r = helper({"click", "400", "310", "right"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(window_->line("press "), "press right 400 310");
    EXPECT_EQ(window_->line("release "), "release right 400 310");

    r = helper({"click", "500", "320", "double"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(window_->line("double "), "double left 500 320");
}

// Each run makes a new input device; none of its clicks may be lost while
// the desktop takes the device in.
TEST_P(OnDesktop, QuickClicksInARowAllArrive) {
    constexpr int CLICKS = 10;
    for (int i = 0; i < CLICKS; ++i) {
        const auto r = helper({"click", std::to_string(100 + 20 * i), "150"});
        ASSERT_EQ(r.exitCode, 0) << r.err;
    }
    for (int i = 0; i < CLICKS; ++i)
        EXPECT_EQ(window_->line("press "), "press left " + std::to_string(100 + 20 * i) + " 150") << "click " << i;
}

TEST_P(OnDesktop, KeyChordsArriveWithTheirModifiers) {
    struct Case {
        const char* spec;
        const char* line;  // evdev code and the modifiers the window saw
    };
    const Case cases[] = {
        {"ctrl+a", "key 30 ctrl"},
        {"cmd+shift+4", "key 5 shift,meta"},
        {"return", "key 28 -"},
    };
    for (const auto& c : cases) {
        window_->clear();
        const auto r = helper({"key", c.spec});
        ASSERT_EQ(r.exitCode, 0) << c.spec << ": " << r.err;
        const std::string expected = c.line;
        EXPECT_EQ(window_->line(expected.substr(0, expected.rfind(' '))), expected) << c.spec << window_->said();
    }
}

// The helper's own copy must outlive it where the desktop keeps none (KWin):
// the restored text is read only after the helper has exited.
TEST_P(OnDesktop, TypePastesTheTextAndPutsTheClipboardBack) {
    if (auto why = knownFault(GetParam(), "type")) GTEST_SKIP() << *why;
    desktop_->clipboard("customer's text");
    ASSERT_EQ(desktop_->clipboard({}), "customer's text");

    const auto r = helper({"type", "漢字", "e\u0301", "🎉"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "type ok (paste): 6 chars\n");
    EXPECT_EQ(window_->line("text "), "text 漢字 e\u0301 🎉") << window_->said();

    EXPECT_EQ(desktop_->clipboard({}), "customer's text");
}

TEST_P(OnDesktop, ScreencaptureWritesTheScreenWithThePaintedWindow) {
    if (auto why = cannotCapture()) GTEST_SKIP() << *why;
    expectScreenShows(desktop_->env(), {0x20, 0xc0, 0x40});
}

// As on X11: the picture is of the screen, without the pointer over it.
TEST_P(OnDesktop, ScreencaptureLeavesThePointerOut) {
    if (auto why = cannotCapture()) GTEST_SKIP() << *why;
    if (auto why = knownFault(GetParam(), "move")) GTEST_SKIP() << *why;
    const auto r = helper({"move", "600", "400"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    ASSERT_TRUE(window_->line("move 600 400")) << window_->said();
    TempDir dir;
    const std::string out = dir.path() + "/screen.png";
    const auto shot = runCaptured({{binDir() + "/screencapture", "-x", "-t", "png", out}, desktop_->env(), {}, seconds(20)});
    ASSERT_EQ(shot.exitCode, 0) << shot.err;
    const auto picture = readPng(out);
    ASSERT_TRUE(picture);
    // Where an arrow pointer's tip and body would be.
    for (int y = 400; y < 412; ++y)
        for (int x = 600; x < 604; ++x)
            ASSERT_EQ(picture->at(x, y), (std::array<int, 3>{0x20, 0xc0, 0x40})) << x << "," << y;
}

INSTANTIATE_TEST_SUITE_P(Wayland, OnDesktop, ::testing::ValuesIn(gnomeAndKde()),
                         [](const auto& desktop) { return desktop.param.name(); });

}  // namespace
}  // namespace velm::test
