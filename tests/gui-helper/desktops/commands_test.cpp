// The helper's commands and screencapture, the same on every desktop of the
// tests (X11, sway, GNOME, KDE of every release, and the Wayland ones on a bare
// seat too: there clients first make their input objects for the helper's
// devices), against a real session with a Qt window that reports what reaches
// it: each command's answer line and what the window saw of it.
#include <gtest/gtest.h>

#include <algorithm>

#include "customer.h"
#include "files.h"
#include "picture.h"

namespace velm::test {
namespace {

using namespace std::chrono_literals;

const std::array<int, 3> GREEN = {0x20, 0xc0, 0x40};

// CJK, a combining mark (e + U+0301) and an emoji: three grapheme clusters and a space.
const std::string MIXED = "\xe6\xbc\xa2\xe5\xad\x97 e\xcc\x81\xf0\x9f\x98\x80";

class Commands : public DesktopRow {
protected:
    // The desktop, with PRIMARY through Xwayland on GNOME; false (the row
    // skipped) where it cannot run here.
    bool start(DesktopSetup setup = {}) {
        setup.xwayland = true;
        return DesktopRow::start(setup);
    }
    // The report window over the screen, with the focus.
    void window() {
        window_ = customer_->window("#20c040", desktop_->outputs().front());
        ASSERT_TRUE(window_) << "the report window did not come up";
    }
    std::unique_ptr<ReportWindow> window_;
};

// Each click as the window tells it: the press, the release, and of a double
// click the second press as Qt reports it; then quick clicks in a row.
TEST_P(Commands, PointerCommandsArriveAtTheirPoints) {
    if (!start()) return;
    ASSERT_NO_FATAL_FAILURE(window());
    struct Case {
        std::vector<std::string> args;
        std::string answer;
        std::vector<std::string> seen;
    };
    const Case cases[] = {
        {{"move", "300", "400"}, "move ok: 300.0,400.0", {"move 300 400"}},
        {{"move", "301.6", "399.4"}, "move ok: 301.6,399.4", {"move 302 399"}},
        {{"click", "310", "410"}, "click ok: left @ 310.0,410.0", {"press left 310 410", "release left 310 410"}},
        {{"click", "320", "420", "RIGHT"},
         "click ok: right @ 320.0,420.0",
         {"press right 320 420", "release right 320 420"}},
        {{"click", "330", "430", "double"},
         "click ok: double @ 330.0,430.0",
         {"press left 330 430", "release left 330 430", "double left 330 430", "release left 330 430"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args[1]);
        const auto r = helper(c.args);
        EXPECT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(r.out, c.answer + "\n");
        if (c.args[0] == "move") {
            EXPECT_TRUE(window_->line(c.seen.front())) << window_->said();
            continue;
        }
        for (const auto& line : c.seen) EXPECT_EQ(window_->lineOf({"press ", "release ", "double "}), line) << window_->said();
    }

    // Quick clicks in a row: each run makes a new input device, and none of
    // its clicks may be lost while the desktop takes the device in.
    window_->clear();
    constexpr int CLICKS = 20;
    for (int i = 0; i < CLICKS; ++i) {
        const auto r = helper({"click", std::to_string(100 + 20 * i), "150"});
        ASSERT_EQ(r.exitCode, 0) << r.err;
    }
    for (int i = 0; i < CLICKS; ++i)
        EXPECT_EQ(window_->line("press "), "press left " + std::to_string(100 + 20 * i) + " 150") << "click " << i;
    // The last release comes last: every press before it has come, and no other.
    EXPECT_TRUE(window_->line("release left " + std::to_string(100 + 20 * (CLICKS - 1)) + " 150")) << window_->said();
    const auto lines = window_->lines();
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const auto& l) { return l.rfind("press left ", 0) == 0 && l.ends_with(" 150"); }),
              CLICKS);
}

TEST_P(Commands, KeyChordsArriveWithTheirModifiers) {
    if (!start()) return;
    ASSERT_NO_FATAL_FAILURE(window());
    struct Case {
        const char* spec;
        const char* answer;
        const char* line;  // evdev code and the modifiers the window saw
    };
    const Case cases[] = {
        {"Cmd+Shift+4", "key ok: cmd+shift+4", "key 5 shift,meta"},
        {"ctrl+a", "key ok: ctrl+a", "key 30 ctrl"},
        {"option+f", "key ok: option+f", "key 33 alt"},
        {"return", "key ok: return", "key 28 -"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.spec);
        const auto r = helper({"key", c.spec});
        ASSERT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(r.out, std::string(c.answer) + "\n");
        const std::string expected = c.line;
        EXPECT_EQ(window_->line(expected.substr(0, expected.rfind(' '))), expected) << window_->said();
    }
    // The last came alone, and the server holds nothing down.
    EXPECT_EQ(customer_->held(), "");
}

// Both selections are as they were once the helper has exited: empty ones
// stay empty (GNOME's clipboard manager, which copies every text offered,
// would bring ours back), and the customer's texts are served again (where the
// desktop keeps no copy of its own, by the helper's keeper); a second `type`
// takes over from the first keeper rather than adding one.
TEST_P(Commands, TypePastesTheTextAndLeavesBothSelectionsAsTheyWere) {
    if (!start()) return;
    ASSERT_EQ(customer_->offeredTypes(false), std::vector<std::string>{});
    ASSERT_EQ(customer_->offeredTypes(true), std::vector<std::string>{});
    ASSERT_NO_FATAL_FAILURE(window());
    auto r = helper({"type", "caf\xc3\xa9", "\xe4\xb8\xad\xe6\x96\x87"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "type ok (paste): 7 chars\n");
    EXPECT_EQ(window_->line("text "), "text caf\xc3\xa9 \xe4\xb8\xad\xe6\x96\x87") << window_->said();
    EXPECT_EQ(customer_->offeredTypes(false), std::vector<std::string>{});
    EXPECT_EQ(customer_->offeredTypes(true), std::vector<std::string>{});

    // Copied with no window up: on GNOME the customer's program takes the focus for it.
    window_.reset();
    ASSERT_TRUE(customer_->copy({{"text/plain;charset=utf-8", "customer's clipboard"}}, false));
    ASSERT_TRUE(customer_->copy({{"text/plain;charset=utf-8", "customer's primary"}}, true));
    const Items clipboard = customer_->selection(false), primary = customer_->selection(true);
    ASSERT_NO_FATAL_FAILURE(window());
    r = helper({"type", MIXED});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "type ok (paste): 5 chars\n");
    EXPECT_EQ(window_->line("text "), "text " + MIXED) << window_->said();
    EXPECT_TRUE(customer_->selection(false) == clipboard);
    EXPECT_TRUE(customer_->selection(true) == primary);
    const auto keepers = desktop_->keepers().size();
    EXPECT_GE(keepers, 1u);

    r = helper({"type", "again"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(window_->line("text "), "text " + MIXED + "again") << window_->said();
    EXPECT_TRUE(customer_->selection(false) == clipboard);
    EXPECT_TRUE(customer_->selection(true) == primary);
    EXPECT_TRUE(eventually([&] { return desktop_->keepers().size() == keepers; })) << desktop_->keepers().size();
}

// The picture is of the screen the customer sees, at the size this row's
// customer has: first a busy one (a photograph under windows of text, of
// several MiB), then the report window alone, without the pointer over it.
// `shot` runs screencapture from its installed path, /usr/sbin/screencapture:
// the helper here runs in a view that has the built one there (the
// pictures' names have a space in them), and KWin knows it at that path.
TEST_P(Commands, ScreencaptureAndShotPictureTheScreenWithoutThePointer) {
    if (!start(withInstalledCapture({.outputs = {customersScreen(GetParam())}}))) return;
    if (auto why = desktop_->captureUnavailable()) GTEST_SKIP() << *why;
    TempDir dir;
    const auto shoot = [&](const std::string& out) {
        const auto shot = runCaptured({helperWithInstalledCapture({"shot", out}), desktop_->env(), {}, 30s});
        EXPECT_EQ(shot.exitCode, 0) << shot.err;
        EXPECT_EQ(shot.out, "shot ok: " + out + "\n");
    };
    auto busy = customer_->busyScreen(desktop_->outputs().front());
    ASSERT_TRUE(busy);
    // The pointer put where the comparison keeps away from (a wlroots
    // before 0.19 draws it into the frames it captures).
    const auto moved = helper({"move", "20", "20"});
    ASSERT_EQ(moved.exitCode, 0) << moved.err;
    const std::string photo = dir.path() + "/shot one.png";
    shoot(photo);
    expectPictureOfScreen(photo, *desktop_, *busy, {20, 20});
    busy.reset();

    ASSERT_NO_FATAL_FAILURE(window());
    expectScreenShows(*desktop_, GREEN);
    const std::string out = dir.path() + "/shot two.png";
    shoot(out);
    expectPictureOfScreen(out, *desktop_, GREEN);

    if (auto why = desktop_->pointerInPictures()) GTEST_SKIP() << *why;
    const auto r = helper({"move", "600", "400"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    ASSERT_TRUE(window_->line("move 600 400")) << window_->said();
    const std::string screen = dir.path() + "/screen.png";
    const auto captured = runCaptured({{binDir() + "/screencapture", "-x", "-t", "png", screen}, desktop_->env(), {}, 20s});
    ASSERT_EQ(captured.exitCode, 0) << captured.err;
    const auto picture = readPng(screen);
    ASSERT_TRUE(picture);
    // Where an arrow pointer's tip and body would be.
    for (int y = 400; y < 412; ++y)
        for (int x = 600; x < 604; ++x) ASSERT_EQ(picture->at(x, y), GREEN) << x << "," << y;
}

INSTANTIATE_TEST_SUITE_P(Desktops, Commands, ::testing::ValuesIn(everyDesktop()),
                         [](const auto& desktop) { return desktop.param.name(); });

}  // namespace
}  // namespace velm::test
