// The helper and screencapture on a real headless GNOME session: Mutter's
// remote desktop and screen cast, with a Qt window on Wayland as the peer.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <thread>

#include "gnome_desktop.h"
#include "headless_desktops.h"

namespace velm::test {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

class Gnome : public ::testing::Test {
protected:
    void SetUp() override {
        mutter_ = std::make_unique<HeadlessMutter>();
        if (!mutter_->error().empty()) GTEST_SKIP() << mutter_->error();
        window_ = std::make_unique<ReportWindow>(mutter_->env(), "#20c040");
        ASSERT_TRUE(window_->ready()) << "the report window did not come up";
    }

    Captured helper(std::vector<std::string> args) {
        args.insert(args.begin(), binDir() + "/velm-gui-helper");
        return runCaptured({args, mutter_->env(), {}, seconds(20)});
    }

    std::unique_ptr<HeadlessMutter> mutter_;
    std::unique_ptr<ReportWindow> window_;
};

TEST_F(Gnome, MoveAndClicksArriveWhereAsked) {
    auto r = helper({"move", "300", "200"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "move ok: 300.0,200.0\n");
    EXPECT_EQ(window_->line("move 300 200"), "move 300 200");

    r = helper({"click", "400", "310", "right"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(window_->line("press "), "press right 400 310");
    EXPECT_EQ(window_->line("release "), "release right 400 310");

    r = helper({"click", "500", "320", "double"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(window_->line("double "), "double left 500 320");
}

TEST_F(Gnome, KeyChordsArriveWithTheirModifiers) {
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
        EXPECT_EQ(window_->line(std::string(c.line).substr(0, std::string(c.line).find(' ', 4))), c.line) << c.spec;
    }
}

// The clipboard as Mutter serves it, read over a remote desktop session of
// its own; with `put`, first offered there, so Mutter's clipboard manager
// takes it over when that session ends, as it does a customer's copy.
std::optional<std::string> clipboardOf(const HeadlessMutter& mutter, const std::optional<std::string>& put = {}) {
    ScopedEnv scoped(mutter.env());
    std::string why;
    auto desktop = helper::openGnomeDesktop("test", why);
    if (!desktop) return "(no desktop: " + why + ")";
    if (put) {
        desktop->setSelectionText(helper::Selection::clipboard, put);
        return std::nullopt;
    }
    return desktop->selectionText(helper::Selection::clipboard);
}

TEST_F(Gnome, TypePastesTheTextAndPutsTheClipboardBack) {
    clipboardOf(*mutter_, "customer's text");
    ASSERT_EQ(clipboardOf(*mutter_), "customer's text");

    const auto r = helper({"type", "漢字", "e\u0301", "🎉"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "type ok (paste): 6 chars\n");
    EXPECT_EQ(window_->line("text "), "text 漢字 e\u0301 🎉");

    // Served after the helper has gone, by Mutter's clipboard manager.
    EXPECT_EQ(clipboardOf(*mutter_), "customer's text");
}

TEST_F(Gnome, ScreencaptureWritesTheMonitorWithThePaintedWindow) {
    expectScreenShows(mutter_->env(), {0x20, 0xc0, 0x40});
}

TEST_F(Gnome, BusGoneMidCommandGivesOneFailureLine) {
    // With no window to paste into, type waits for a paste long enough for
    // the bus to go away under it.
    window_.reset();
    TempDir dir;
    const std::string log = dir.path() + "/helper.log";
    Background typing({binDir() + "/velm-gui-helper", "type", "lost"}, mutter_->env(), log);
    std::this_thread::sleep_for(milliseconds(400));
    mutter_->stopBus();

    ASSERT_EQ(typing.exitStatus(seconds(10)), 1);
    std::ifstream in(log);
    const std::string out((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(out.rfind("type: ", 0), 0u) << out;
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
}

}  // namespace
}  // namespace velm::test
