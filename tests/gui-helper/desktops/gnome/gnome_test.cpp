// What is particular to GNOME, on a real headless Mutter (the fixture of the
// tables): points on a layout Mutter keeps in device pixels, Mutter 51's own
// clipboard interface, its clipboard manager's copy that is no paste, a
// terminal's Shift+Insert through Xwayland and the paste key without an X
// display, a session bus that goes away mid-command, and GNOME Shell's
// start-up: its overview, and the first motion of a session.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "customer.h"
#include "files.h"
#include "headless_desktops.h"
#include "picture.h"

namespace velm::test {
namespace {

using namespace std::chrono_literals;

Captured helperIn(const HeadlessDesktop& mutter, std::vector<std::string> args) {
    args.insert(args.begin(), binDir() + "/velm-gui-helper");
    return runCaptured({args, mutter.env(), {}, 20s});
}

// The clipboard tool of the desktop tests, in the session.
Captured clipboardTool(const HeadlessDesktop& mutter, const std::vector<std::string>& args) {
    std::vector<std::string> argv = {binDir() + "/velm_test_mutter_clipboard"};
    argv.insert(argv.end(), args.begin(), args.end());
    return runCaptured({mutter.asUser(argv), mutter.env(), {}, 20s});
}

// Mutter's layout in device pixels (its default before 47): a scale-2 monitor
// is 2560x1600 points, as its picture is, and a client at scale 2 sees half.
TEST(MutterInDevicePixels, PointsArePixelsAndThePictureIsInThem) {
    DesktopSetup setup;
    setup.pixels = true;
    setup.outputs = {{.width = 2560, .height = 1600, .scale = 2}, {.width = 1280, .height = 800, .x = 2560}};
    HeadlessMutter mutter(Devices::standing, Release::debian12, setup);
    if (!mutter.error().empty()) GTEST_SKIP() << mutter.error();
    ReportWindow window(mutter.env(), "#20c040");
    ASSERT_TRUE(window.ready()) << window.said();

    for (const auto& [x, y, seen] : {std::tuple{"300", "200", "press right 150 100"}, {"2558", "1598", "press right 1279 799"}}) {
        const auto r = helperIn(mutter, {"click", x, y, "right"});
        ASSERT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(window.line("press "), seen) << window.said();
    }

    TempDir dir;
    const auto shot = runCaptured({{binDir() + "/screencapture", "-x", "-t", "png", dir.path() + "/s.png"}, mutter.env(), {}, 20s});
    ASSERT_EQ(shot.exitCode, 0) << shot.err;
    const auto picture = readPng(dir.path() + "/s.png");
    ASSERT_TRUE(picture);
    EXPECT_EQ(picture->width, 3840);
    EXPECT_EQ(picture->height, 1600);
    EXPECT_EQ(picture->at(1280, 800), (std::array{0x20, 0xc0, 0x40}));
    // The second monitor shows Mutter's own background; below it no monitor is.
    EXPECT_NE(picture->at(3200, 400), (std::array{0, 0, 0}));
    EXPECT_EQ(picture->at(3200, 1200), (std::array{0, 0, 0}));
}

// ---- Mutter 51's own clipboard interface

class ClipboardInterface : public ::testing::TestWithParam<Release> {};

// Where Mutter has org.gnome.Mutter.Clipboard, the helper goes through it;
// elsewhere through the remote desktop's clipboard.
TEST_P(ClipboardInterface, IsUsedWhereMutterHasIt) {
    HeadlessMutter mutter(Devices::standing, GetParam());
    if (!mutter.error().empty()) GTEST_SKIP() << mutter.error();
    TempDir dir;
    const std::string log = dir.path() + "/monitor.log";
    Background monitor({"dbus-monitor", "--session"}, mutter.env(), log);
    ASSERT_TRUE(eventually([&] { return readFile(log).find("NameAcquired") != std::string::npos; }));
    clipboardTool(mutter, {"customer's text"});
    ReportWindow window(mutter.env(), "#20c040");
    ASSERT_TRUE(window.ready()) << window.said();

    const auto r = helperIn(mutter, {"type", "pasted"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(window.line("text "), "text pasted");
    EXPECT_EQ(clipboardTool(mutter, {}).out, "customer's text");
    const std::string calls = readFile(log);
    const bool has = GetParam() == Release::unstable;
    EXPECT_EQ(calls.find("interface=org.gnome.Mutter.Clipboard; member=SetSelection") != std::string::npos, has);
    EXPECT_EQ(calls.find("member=EnableClipboard") != std::string::npos, !has);
}

INSTANTIATE_TEST_SUITE_P(Mutter, ClipboardInterface, ::testing::ValuesIn(RELEASES),
                         [](const auto& r) { return releaseName(r.param); });

// Mutter's clipboard manager copies the text the helper offers the moment it
// is offered: that copy is no paste. With nothing to paste into, type says
// so, and the customer's clipboard is back.
TEST(MuttersClipboardManager, ItsCopyIsNoPaste) {
    HeadlessMutter mutter;
    if (!mutter.error().empty()) GTEST_SKIP() << mutter.error();
    TempDir files;
    const auto offered = clipboardTool(mutter, {"--offer", "text/plain;charset=utf-8",
                                                files.write("item", "the customer's text")});
    ASSERT_EQ(offered.exitCode, 0) << offered.err;
    const auto r = helperIn(mutter, {"type", "nowhere"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, "type: no application pasted the text\n");
    EXPECT_EQ(clipboardTool(mutter, {"--types"}).out, "text/plain;charset=utf-8\n");
    EXPECT_EQ(clipboardTool(mutter, {"--read", "text/plain;charset=utf-8"}).out, "the customer's text");
}

// ---- A terminal's Shift+Insert

struct TerminalCase {
    const char* name;
    bool xwayland;
    const char* terminal;  // xterm through Xwayland, foot on Wayland
};

class Terminal : public ::testing::TestWithParam<TerminalCase> {};

// A terminal pastes PRIMARY on Shift+Insert. Through Xwayland it is ours for
// the paste, the customer's highlight back after it; without an X display the
// paste key is one no terminal maps to PRIMARY: nothing is pasted, and type
// says so. (foot through Xwayland is a row of the conformance table.)
TEST_P(Terminal, PastesOurTextNeverTheCustomersHighlight) {
    const bool x = GetParam().xwayland;
    DesktopSetup setup;
    setup.xwayland = x;
    HeadlessMutter mutter(Devices::standing, Release::debian12, setup);
    if (!mutter.error().empty()) GTEST_SKIP() << mutter.error();
    TempDir dir;
    const std::string got = dir.path() + "/got";
    const std::string script = "stty -icanon -echo; exec cat > " + got;
    const Env& env = mutter.env();
    const std::vector<std::string> argv = std::string(GetParam().terminal) == "foot"
                                              ? std::vector<std::string>{"foot", "sh", "-c", script}
                                              : std::vector<std::string>{"xterm", "-e", "sh", "-c", script};
    Background term(argv, env, dir.path() + "/term.log");
    ASSERT_TRUE(eventually([&] { return exists(got); }, 10s)) << readFile(dir.path() + "/term.log");
    // A space it echoes into the file shows it has the keyboard.
    ASSERT_TRUE(eventually(
        [&] {
            helperIn(mutter, {"key", "space"});
            return eventually([&] { return !readFile(got).empty(); }, 300ms);
        },
        10s));
    const std::string before = readFile(got);
    // The customer's last highlight, held by an X program or a Wayland one.
    const std::string copy = x ? "printf %s 'rm -rf ~' | xclip -selection primary -i >/dev/null 2>&1"
                               : "wl-copy --primary 'rm -rf ~' >/dev/null 2>&1";
    const auto put = runCaptured({{"/bin/sh", "-c", copy}, env, {}, 10s});
    ASSERT_EQ(put.exitCode, 0) << put.err;

    const auto r = helperIn(mutter, {"type", "echo ours"});
    if (x) {
        ASSERT_EQ(r.exitCode, 0) << r.err;
        EXPECT_TRUE(eventually([&] { return readFile(got) == before + "echo ours"; }, 3s)) << readFile(got);
        const auto primary = runCaptured({{"/usr/bin/xclip", "-selection", "primary", "-o"}, env, {}, 10s});
        EXPECT_EQ(primary.out, "rm -rf ~");
    } else {
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_EQ(r.err, "type: no application pasted the text\n");
        // Ctrl+V reaches the terminal as itself.
        EXPECT_TRUE(eventually([&] { return readFile(got) == before + "\x16"; }, 3s)) << readFile(got);
    }
}

const TerminalCase TERMINALS[] = {
    {"XtermThroughXwayland", true, "xterm"},
    {"FootWithoutAnXDisplay", false, "foot"},
};

INSTANTIATE_TEST_SUITE_P(Mutter, Terminal, ::testing::ValuesIn(TERMINALS), [](const auto& c) { return std::string(c.param.name); });

// ---- The session bus

// With no window to paste into, type waits for a paste; the bus goes away
// while it does (once Mutter offers the helper's text), and the command ends
// with one line.
TEST(MuttersSessionBus, GoneMidCommandGivesOneFailureLine) {
    HeadlessMutter mutter;
    if (!mutter.error().empty()) GTEST_SKIP() << mutter.error();
    TempDir dir;
    const std::string log = dir.path() + "/helper.log";
    Background typing({binDir() + "/velm-gui-helper", "type", "lost"}, mutter.env(), log);
    ASSERT_TRUE(eventually([&] { return !clipboardTool(mutter, {"--types"}).out.empty(); }, 10s))
        << "the helper never offered its text: " << readFile(log);
    mutter.stopBus();

    ASSERT_EQ(typing.exitStatus(10s), 1);
    const std::string out = readFile(log);
    EXPECT_EQ(out.rfind("type: ", 0), 0u) << out;
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
}

// ---- GNOME Shell's start-up

class ShellStart : public ::testing::TestWithParam<Release> {};

// A customer's GNOME Shell starts with its overview shown, and that is what a
// shot pictures. The first motion of the session, with the pointer still in
// the corner where the shell keeps its hot-corner barrier, lands where asked
// (the overview's closed first, so that the window shows it).
TEST_P(ShellStart, AShotShowsTheOverviewAndTheFirstMoveLands) {
    HeadlessMutter shell(Devices::none, GetParam(), {.overview = true}, true);
    if (!shell.error().empty()) GTEST_SKIP() << shell.error();
    ASSERT_TRUE(shell.overviewShown());
    TempDir dir;
    const auto shot = [&](const std::string& name) {
        return runCaptured({helperWithInstalledCapture({"shot", dir.path() + "/" + name}), shell.env(), {}, 30s});
    };
    const auto overview = shot("overview.png");
    ASSERT_EQ(overview.exitCode, 0) << overview.err;
    ASSERT_TRUE(shell.closeOverview());
    ReportWindow window(shell.env(), "#20c040");
    ASSERT_TRUE(window.ready()) << window.said();
    const auto desktop = shot("desktop.png");
    ASSERT_EQ(desktop.exitCode, 0) << desktop.err;
    const auto before = readPng(dir.path() + "/overview.png");
    const auto after = readPng(dir.path() + "/desktop.png");
    ASSERT_TRUE(before && after);
    ASSERT_EQ(before->width, 1280);
    ASSERT_EQ(before->height, 800);
    // The overview shrinks the desktop into a workspace thumbnail framed by
    // the shell's own background: most of the picture differs.
    int differ = 0;
    for (int y = 0; y < 800; y += 8)
        for (int x = 0; x < 1280; x += 8) differ += before->at(x, y) != after->at(x, y);
    EXPECT_GT(differ, 160 * 100 / 2);

    const auto moved = helperIn(shell, {"move", "400", "300"});
    ASSERT_EQ(moved.exitCode, 0) << moved.err;
    // Leaving the corner may show as a step of a pixel first.
    EXPECT_TRUE(window.line("move 400 300")) << window.said();
}

INSTANTIATE_TEST_SUITE_P(GnomeShell, ShellStart, ::testing::ValuesIn(RELEASES),
                         [](const auto& r) { return releaseName(r.param); });

}  // namespace
}  // namespace velm::test
