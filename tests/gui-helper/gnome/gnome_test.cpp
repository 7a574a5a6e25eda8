// What is particular to GNOME, on a real headless Mutter: the clipboard kept
// by Mutter's own manager, and a session bus that goes away mid-command.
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

class Gnome : public OnADesktop {
protected:
    void SetUp() override { start(std::make_unique<HeadlessMutter>()); }
};

// The clipboard as Mutter serves it, read over a remote desktop session of
// its own; with `put`, first offered there, so Mutter's clipboard manager
// takes it over when that session ends, as it does a customer's copy.
std::optional<std::string> clipboardOf(const HeadlessDesktop& mutter, const std::optional<std::string>& put = {}) {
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
    clipboardOf(*desktop_, "customer's text");
    ASSERT_EQ(clipboardOf(*desktop_), "customer's text");

    const auto r = helper({"type", "漢字", "e\u0301", "🎉"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "type ok (paste): 6 chars\n");
    EXPECT_EQ(window_->line("text "), "text 漢字 e\u0301 🎉") << window_->said();

    // Served after the helper has gone, by Mutter's clipboard manager.
    EXPECT_EQ(clipboardOf(*desktop_), "customer's text");
}

TEST_F(Gnome, BusGoneMidCommandGivesOneFailureLine) {
    // With no window to paste into, type waits for a paste long enough for
    // the bus to go away under it.
    window_.reset();
    TempDir dir;
    const std::string log = dir.path() + "/helper.log";
    Background typing({binDir() + "/velm-gui-helper", "type", "lost"}, desktop_->env(), log);
    std::this_thread::sleep_for(milliseconds(400));
    desktop_->stopBus();

    ASSERT_EQ(typing.exitStatus(seconds(10)), 1);
    std::ifstream in(log);
    const std::string out((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(out.rfind("type: ", 0), 0u) << out;
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
}

}  // namespace
}  // namespace velm::test
