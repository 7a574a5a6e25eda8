// What is particular to GNOME, on a real headless Mutter: points on a layout
// of monitors at different scales, every clipboard type coming back, a paste
// counted only when an application asked after the key, PRIMARY for a
// terminal's Shift+Insert, Mutter 51's own clipboard interface, and a session
// bus that goes away mid-command. Mutter of Debian 13 and unstable runs from
// the roots of release_root.h, in a view that shares /tmp with the test.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

#include "desktops/desktop.h"
#include "headless_desktops.h"
#include "picture.h"

namespace velm::test {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using SelectionContents = std::vector<helper::desktops::SelectionItem>;

struct Screen {
    int width = 1280;  // device pixels
    int height = 800;
    double scale = 1;
};

struct Options {
    Release release = Release::debian12;
    std::vector<Screen> screens = {Screen{}};
    // Monitors laid out in points, each drawn at its scale (Mutter's logical
    // layout mode; before Mutter 47 an experimental feature), rather than in
    // device pixels.
    bool logical = true;
    bool xwayland = false;
};

// A headless Mutter with its own bus, PipeWire and WirePlumber, a keyboard and
// mouse on its seat, the monitors asked for side by side from 0,0, and,
// when asked, Xwayland (DISPLAY and XAUTHORITY in env()).
class Mutter : public HeadlessDesktop {
public:
    explicit Mutter(const Options& o) : HeadlessDesktop(std::nullopt, o.release), options_(o) {
        const std::string& rt = runtime_.path();
        if (!startBase({"pipewire", "wireplumber", "mutter"})) { stop(); return; }
        wireplumber_ = std::make_unique<Background>(fromRoot({"wireplumber"}), env_, rt + "/wireplumber.log");
        const bool managed = eventually(
            [&] { return runCaptured({{"/usr/bin/pw-cli", "ls", "Client"}, env_, {}, seconds(5)}).out.find("WirePlumber") != std::string::npos; },
            seconds(10));
        if (!managed) { fail("WirePlumber did not join PipeWire"); return; }
        env_["MUTTER_DEBUG_DISABLE_ANIMATIONS"] = "1";
        if (o.logical) {
            // GSettings without dconf: a key file in the session's own folder.
            env_["GSETTINGS_BACKEND"] = "keyfile";
            std::filesystem::create_directories(rt + "/config/glib-2.0/settings");
            std::ofstream(rt + "/config/glib-2.0/settings/keyfile")
                << "[org/gnome/mutter]\nexperimental-features=['scale-monitor-framebuffer']\n";
        }
        std::vector<std::string> argv = {"mutter", "--headless", "--wayland"};
        if (!o.xwayland) argv.push_back("--no-x11");
        for (const Screen& s : o.screens)
            argv.insert(argv.end(), {"--virtual-monitor", std::to_string(s.width) + "x" + std::to_string(s.height)});
        if (!startCompositor(argv, "wayland-0", "org.gnome.Mutter.ScreenCast", "GNOME", root_.view())) { stop(); return; }
        if (!arrange() || (o.xwayland && !findXwayland()) || !startDevices(binDir() + "/velm_test_mutter_devices"))
            stop();
    }

    // Where screen `i` starts in the layout, in its coordinates.
    int left(std::size_t i) const {
        int x = 0;
        for (std::size_t j = 0; j < i; ++j) x += width(j);
        return x;
    }
    int width(std::size_t i) const {
        const Screen& s = options_.screens[i];
        return options_.logical ? static_cast<int>(s.width / s.scale) : s.width;
    }
    std::string output(std::size_t i) const { return "Meta-" + std::to_string(i); }

private:
    void fail(const std::string& why) {
        error_ = why;
        stop();
    }

    std::optional<std::string> busctl(const std::vector<std::string>& args) {
        std::vector<std::string> argv = {"/usr/bin/busctl", "--user", "call", "org.gnome.Mutter.DisplayConfig",
                                         "/org/gnome/Mutter/DisplayConfig", "org.gnome.Mutter.DisplayConfig"};
        argv.insert(argv.end(), args.begin(), args.end());
        const auto r = runCaptured({argv, env_, {}, seconds(10)});
        if (r.exitCode != 0) return lastError_ = r.err, std::nullopt;
        return r.out;
    }

    // Mutter starts its virtual monitors at scale 1, side by side: each gets
    // its scale, and its place after the ones before it.
    bool arrange() {
        if (std::all_of(options_.screens.begin(), options_.screens.end(), [](const Screen& s) { return s.scale == 1; }))
            return true;
        std::istringstream state(busctl({"GetCurrentState"}).value_or(""));
        std::string signature, serial;
        state >> signature >> serial;
        std::vector<std::string> args = {"ApplyMonitorsConfig", "uua(iiduba(ssa{sv}))a{sv}", serial, "1",
                                         std::to_string(options_.screens.size())};
        for (std::size_t i = 0; i < options_.screens.size(); ++i) {
            const Screen& s = options_.screens[i];
            std::ostringstream scale;
            scale << s.scale;
            const std::string mode = std::to_string(s.width) + "x" + std::to_string(s.height) + "@60.000";
            args.insert(args.end(), {std::to_string(left(i)), "0", scale.str(), "0", i == 0 ? "true" : "false", "1",
                                     output(i), mode, "0"});
        }
        args.push_back("0");
        if (!busctl(args)) return fail("Mutter refused the monitor layout: " + lastError_), false;
        return true;
    }

    bool findXwayland() {
        const auto x = mutterXwayland(runtime_.path());
        if (!x) return fail("Mutter started no Xwayland"), false;
        for (const auto& [name, value] : *x) env_[name] = value;
        return true;
    }

    Options options_;
    std::string lastError_;
};

class OnMutter : public ::testing::Test {
protected:
    void start(const Options& o, std::vector<std::string> colours = {"#20c040"}) {
        mutter_ = std::make_unique<Mutter>(o);
        if (!mutter_->error().empty()) GTEST_SKIP() << mutter_->error();
        for (std::size_t i = 0; i < colours.size(); ++i) {
            windows_.push_back(std::make_unique<ReportWindow>(mutter_->env(), colours[i], std::vector<std::string>{},
                                                              colours.size() > 1 ? mutter_->output(i) : ""));
            ASSERT_TRUE(windows_.back()->ready()) << "the report window did not come up";
        }
    }

    Captured helper(std::vector<std::string> args) const {
        args.insert(args.begin(), binDir() + "/velm-gui-helper");
        return runCaptured({args, mutter_->env(), {}, seconds(20)});
    }

    // screencapture's picture of the session, or nothing (with a failure).
    std::optional<Picture> shot() const {
        TempDir dir;
        const auto r = runCaptured({{binDir() + "/screencapture", "-x", "-t", "png", dir.path() + "/s.png"},
                                    mutter_->env(), {}, seconds(20)});
        EXPECT_EQ(r.exitCode, 0) << r.err;
        return readPng(dir.path() + "/s.png");
    }

    // A right click at (x, y); a failure when the helper fails.
    Captured click(double x, double y) const {
        std::ostringstream xs, ys;
        xs << x;
        ys << y;
        auto r = helper({"click", xs.str(), ys.str(), "right"});
        EXPECT_EQ(r.exitCode, 0) << r.err;
        return r;
    }

    // The clipboard tool of the desktop tests, in this session.
    Captured clipboard(const std::vector<std::string>& args) const {
        std::vector<std::string> argv = {binDir() + "/velm_test_mutter_clipboard"};
        argv.insert(argv.end(), args.begin(), args.end());
        return runCaptured({argv, mutter_->env(), {}, seconds(20)});
    }

    std::unique_ptr<Mutter> mutter_;
    std::vector<std::unique_ptr<ReportWindow>> windows_;
};

// ---- points ---------------------------------------------------------------

struct PointCase {
    double x, y;
    std::size_t window;
    int localX, localY;  // where in that window's monitor, in points
};

// A scale-2 monitor of 2560x1600 (1280x800 points) left of a scale-1 monitor
// of 1280x800: 2560x800 points in all, a window filling each.
const PointCase MIXED_SCALES[] = {
    {300, 200, 0, 300, 200},
    {1279, 700, 0, 1279, 700},
    {2000, 500, 1, 720, 500},
    {2559, 10, 1, 1279, 10},
    {-50, -50, 0, 0, 0},        // off the layout: the nearest monitor's corner
    {1279.6, 10, 1, 0, 10},     // rounded onto the second monitor
    {1500, -100, 1, 220, 0},
    {5000, 300, 1, 1279, 300},
    {640, -5000, 0, 640, 0},
};

class Points : public OnMutter, public ::testing::WithParamInterface<Release> {
protected:
    void SetUp() override {
        Options o;
        o.release = GetParam();
        o.screens = {{2560, 1600, 2}, {1280, 800, 1}};
        start(o, {"#20c040", "#2040c0"});
    }
};

TEST_P(Points, ReachEveryMonitorOfAMixedScaleLayout) {
    // Where each window puts its monitor's top-left: Qt on Wayland knows a
    // window's place only as well as its compositor tells.
    std::vector<std::pair<int, int>> origin;
    for (std::size_t w = 0; w < windows_.size(); ++w) {
        ASSERT_EQ(click(w == 0 ? 0 : 1280, 0).exitCode, 0);
        const auto line = windows_[w]->line("press ");
        ASSERT_TRUE(line) << windows_[w]->said();
        int x = 0, y = 0;
        ASSERT_EQ(std::sscanf(line->c_str(), "press right %d %d", &x, &y), 2) << *line;
        origin.emplace_back(x, y);
    }
    for (const auto& c : MIXED_SCALES) {
        ASSERT_EQ(click(c.x, c.y).exitCode, 0);
        const auto [ox, oy] = origin[c.window];
        EXPECT_EQ(windows_[c.window]->line("press "),
                  "press right " + std::to_string(ox + c.localX) + " " + std::to_string(oy + c.localY))
            << c.x << "," << c.y << windows_[c.window]->said();
    }

    // The picture is in the same points: each monitor's window on its half.
    const auto picture = shot();
    ASSERT_TRUE(picture);
    EXPECT_EQ(picture->width, 2560);
    EXPECT_EQ(picture->height, 800);
    const std::array<int, 3> green{0x20, 0xc0, 0x40}, white{0xff, 0xff, 0xff};
    EXPECT_EQ(picture->at(100, 300), green);
    EXPECT_EQ(picture->at(1270, 300), green);
    EXPECT_NE(picture->at(1290, 300), green);
    // Each window's text field sits at the foot of its monitor, at the same
    // height in points on both.
    int field = 799;
    while (field > 600 && picture->at(640, field) != white) --field;
    ASSERT_GT(field, 600) << "no text field at the foot of the first monitor";
    EXPECT_EQ(picture->at(1920, field), white) << "at 1920," << field;
}

INSTANTIATE_TEST_SUITE_P(Mutter, Points, ::testing::ValuesIn(RELEASES), [](const auto& r) { return releaseName(r.param); });

// Mutter's layout in device pixels (its default before 47): a scale-2 monitor
// is 2560x1600 points, as its picture is, and a client at scale 2 sees half.
class DevicePixels : public OnMutter {
protected:
    void SetUp() override {
        Options o;
        o.logical = false;
        o.screens = {{2560, 1600, 2}, {1280, 800, 1}};
        start(o);
    }
};

TEST_F(DevicePixels, ArePointsWhenMutterLaysOutTheMonitorsSo) {
    ASSERT_EQ(click(300, 200).exitCode, 0);
    EXPECT_EQ(windows_[0]->line("press "), "press right 150 100") << windows_[0]->said();
    ASSERT_EQ(click(2558, 1598).exitCode, 0);
    EXPECT_EQ(windows_[0]->line("press "), "press right 1279 799") << windows_[0]->said();

    const auto picture = shot();
    ASSERT_TRUE(picture);
    EXPECT_EQ(picture->width, 3840);
    EXPECT_EQ(picture->height, 1600);
    EXPECT_EQ(picture->at(1280, 800), (std::array{0x20, 0xc0, 0x40}));
    // The second monitor shows Mutter's own background; below it no monitor is.
    EXPECT_NE(picture->at(3200, 400), (std::array{0, 0, 0}));
    EXPECT_EQ(picture->at(3200, 1200), (std::array{0, 0, 0}));
}

// ---- the clipboard --------------------------------------------------------

// Bytes no text tool would keep: every byte value, NULs included.
std::string binary(std::size_t size) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + i / 256) & 0xff);
    return bytes;
}

class Clipboard : public OnMutter {
protected:
    void SetUp() override { start(Options{}); }

    // Offers `items` as a customer's program does and waits until it holds them.
    void offer(const SelectionContents& items) {
        std::vector<std::string> args = {"--offer"};
        for (std::size_t i = 0; i < items.size(); ++i)
            args.insert(args.end(), {items[i].type, files_.write("item" + std::to_string(i), items[i].bytes)});
        const auto r = clipboard(args);
        ASSERT_EQ(r.exitCode, 0) << r.err;
    }

    std::vector<std::string> types() const {
        std::vector<std::string> out;
        std::istringstream in(clipboard({"--types"}).out);
        for (std::string line; std::getline(in, line);) out.push_back(line);
        return out;
    }

    void expectClipboardHolds(const SelectionContents& items) const {
        std::vector<std::string> wanted;
        for (const auto& i : items) wanted.push_back(i.type);
        EXPECT_EQ(types(), wanted);
        for (const auto& i : items) {
            const auto r = clipboard({"--read", i.type});
            EXPECT_EQ(r.exitCode, 0) << i.type << ": " << r.err;
            EXPECT_TRUE(r.out == i.bytes) << i.type << ": " << r.out.size() << " bytes back of " << i.bytes.size();
        }
    }

    TempDir files_;
};

// Read after the helper has gone: its keeper serves them, since Mutter's own
// clipboard manager would keep one type.
TEST_F(Clipboard, EveryTypeComesBackByteForByte) {
    const SelectionContents customer = {{"image/png", binary(3 << 20)},
                                        {"text/html", "<p>the customer's <b>rich</b> text</p>"},
                                        {"text/plain;charset=utf-8", "the customer's text"}};
    offer(customer);
    const auto r = helper({"type", "pasted"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(windows_[0]->line("text "), "text pasted");
    expectClipboardHolds(customer);
}

TEST_F(Clipboard, MoreThanTheBoundIsLeftAsItWasAndNothingIsPasted) {
    const SelectionContents customer = {{"image/png", binary((64 << 20) + 1)}, {"text/plain", "small"}};
    offer(customer);
    const auto r = helper({"type", "never"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, "type: the clipboard was left as it was: the selections hold more than 64 MiB\n");
    EXPECT_FALSE(windows_[0]->line("text ", milliseconds(500))) << windows_[0]->said();
    expectClipboardHolds(customer);
}

// Mutter's clipboard manager copies our text the moment it is offered and
// would bring it back once our session has gone; an empty clipboard stays so.
TEST_F(Clipboard, AnEmptyClipboardStaysEmpty) {
    ASSERT_EQ(types(), std::vector<std::string>{});
    const auto r = helper({"type", "pasted"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(windows_[0]->line("text "), "text pasted");
    EXPECT_EQ(types(), std::vector<std::string>{});
}

// That copy is no paste: with nothing to paste into, type says so.
TEST_F(Clipboard, TheManagersCopyIsNoPaste) {
    const SelectionContents customer = {{"text/plain;charset=utf-8", "the customer's text"}};
    offer(customer);
    windows_.clear();
    const auto r = helper({"type", "nowhere"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, "type: no application pasted the text\n");
    expectClipboardHolds(customer);
}

// ---- a terminal's Shift+Insert --------------------------------------------

struct TerminalCase {
    const char* name;
    bool xwayland;
    const char* terminal;  // foot on Wayland, xterm through Xwayland
};

class Terminal : public OnMutter, public ::testing::WithParamInterface<TerminalCase> {
protected:
    void SetUp() override {
        Options o;
        o.xwayland = GetParam().xwayland;
        start(o, {});
    }
};

// A terminal pastes PRIMARY on Shift+Insert. Through Xwayland it is ours
// for the paste; without an X display the paste key is one no terminal maps
// to PRIMARY: nothing is pasted, and type says so.
TEST_P(Terminal, PastesOurTextNeverTheCustomersHighlight) {
    const bool x = GetParam().xwayland;
    TempDir dir;
    const std::string got = dir.path() + "/got";
    const std::string script = "stty -icanon -echo; exec cat > " + got;
    const Env& env = mutter_->env();
    const std::vector<std::string> argv = std::string(GetParam().terminal) == "foot"
                                              ? std::vector<std::string>{"foot", "sh", "-c", script}
                                              : std::vector<std::string>{"xterm", "-e", "sh", "-c", script};
    Background term(argv, env, dir.path() + "/term.log");
    ASSERT_TRUE(eventually([&] { return access(got.c_str(), F_OK) == 0; }, seconds(10))) << readFile(dir.path() + "/term.log");
    // A space it echoes into the file shows it has the keyboard.
    ASSERT_TRUE(eventually(
        [&] {
            helper({"key", "space"});
            return eventually([&] { return !readFile(got).empty(); }, milliseconds(300));
        },
        seconds(10)));
    const std::string before = readFile(got);
    // The customer's last highlight, held by an X program or a Wayland one.
    const std::string copy = x ? "printf %s 'rm -rf ~' | xclip -selection primary -i >/dev/null 2>&1"
                                        : "wl-copy --primary 'rm -rf ~' >/dev/null 2>&1";
    const auto put = runCaptured({{"/bin/sh", "-c", copy}, env, {}, seconds(10)});
    ASSERT_EQ(put.exitCode, 0) << put.err;

    const auto r = helper({"type", "echo ours"});
    if (x) {
        ASSERT_EQ(r.exitCode, 0) << r.err;
        EXPECT_TRUE(eventually([&] { return readFile(got) == before + "echo ours"; }, seconds(3))) << readFile(got);
        const auto primary = runCaptured({{"/usr/bin/xclip", "-selection", "primary", "-o"}, env, {}, seconds(10)});
        EXPECT_EQ(primary.out, "rm -rf ~");
    } else {
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_EQ(r.err, "type: no application pasted the text\n");
        // Ctrl+V reaches the terminal as itself.
        EXPECT_TRUE(eventually([&] { return readFile(got) == before + "\x16"; }, seconds(3))) << readFile(got);
    }
}

const TerminalCase TERMINALS[] = {
    {"FootThroughXwayland", true, "foot"},
    {"XtermThroughXwayland", true, "xterm"},
    {"FootWithoutAnXDisplay", false, "foot"},
};

INSTANTIATE_TEST_SUITE_P(Mutter, Terminal, ::testing::ValuesIn(TERMINALS), [](const auto& c) { return std::string(c.param.name); });

// ---- Mutter 51's own clipboard interface ----------------------------------

class ClipboardInterface : public OnMutter, public ::testing::WithParamInterface<Release> {
protected:
    void SetUp() override {
        Options o;
        o.release = GetParam();
        start(o);
    }
};

// Where Mutter has org.gnome.Mutter.Clipboard, the helper goes through it.
TEST_P(ClipboardInterface, IsUsedWhereMutterHasIt) {
    TempDir dir;
    const std::string log = dir.path() + "/monitor.log";
    Background monitor({"dbus-monitor", "--session"}, mutter_->env(), log);
    ASSERT_TRUE(eventually([&] { return readFile(log).find("NameAcquired") != std::string::npos; }));
    clipboard({"customer's text"});
    const auto r = helper({"type", "pasted"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(windows_[0]->line("text "), "text pasted");
    EXPECT_EQ(clipboard({}).out, "customer's text");
    const std::string calls = readFile(log);
    const bool has = GetParam() == Release::unstable;
    EXPECT_EQ(calls.find("interface=org.gnome.Mutter.Clipboard; member=SetSelection") != std::string::npos, has);
    EXPECT_EQ(calls.find("member=EnableClipboard") != std::string::npos, !has);
}

INSTANTIATE_TEST_SUITE_P(Mutter, ClipboardInterface, ::testing::ValuesIn(RELEASES),
                         [](const auto& r) { return releaseName(r.param); });

// ---- the session bus ------------------------------------------------------

class Gnome : public OnADesktop {
protected:
    void SetUp() override { start(std::make_unique<HeadlessMutter>()); }
};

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
    const std::string out = readFile(log);
    EXPECT_EQ(out.rfind("type: ", 0), 0u) << out;
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
}

}  // namespace
}  // namespace velm::test
