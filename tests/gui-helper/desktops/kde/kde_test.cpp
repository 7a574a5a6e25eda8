// What is particular to KDE Plasma, on a real KWin of each Debian release:
// access by the desktop entries the package installs, points on a scaled
// screen, and the customer's clipboard of any type kept through `type`.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

#include "headless_desktops.h"
#include "picture.h"
#include "sandbox.h"

namespace velm::test {
namespace {

using std::chrono::seconds;

const std::string HELPER = binDir() + "/velm-gui-helper";
const std::string CAPTURE = binDir() + "/screencapture";

// Where the package puts the programs and KWin's entries for them: the
// build's own install paths, with the entries as the build made them.
const std::string INSTALLED_HELPER = std::string(VELM_INSTALL_BINDIR) + "/velm-gui-helper";
const std::string INSTALLED_CAPTURE = "/usr/sbin/screencapture";
// The helper loads its KDE module from beside itself.
const std::string MODULE = binDir() + "/../lib/velm/velm-desktop-kde.so";
const std::string INSTALLED_MODULE = std::string(VELM_INSTALL_LIBDIR) + "/velm/velm-desktop-kde.so";
const std::string INSTALLED_ENTRIES = std::string(VELM_INSTALL_DATADIR) + "/applications";
const std::string BUILT_ENTRIES = VELM_BUILT_ENTRIES;

TEST(Kde, WithoutDesktopEntriesEachProgramFailsWithOneLine) {
    HeadlessKWin kwin({}, std::nullopt, {}, Devices::none);
    if (!kwin.error().empty()) GTEST_SKIP() << kwin.error();
    TempDir dir;
    struct Case {
        std::vector<std::string> argv;
        const char* start;  // how its one line begins
    };
    const Case cases[] = {
        {{CAPTURE, "-x", "-t", "png", dir.path() + "/screen.png"}, "screencapture: cannot capture the screen: "},
        {{HELPER, "click", "10", "10"}, "click: KWin does not offer fake input"},
        {{HELPER, "key", "return"}, "key: KWin does not offer fake input"},
    };
    for (const auto& c : cases) {
        const auto r = runCaptured({c.argv, kwin.env(), {}, seconds(20)});
        EXPECT_EQ(r.exitCode, 1) << c.argv[1];
        EXPECT_EQ(r.err.rfind(c.start, 0), 0u) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    }
}

// KWin of one Debian release: this machine's (Debian 12, KWin 5.27), or one
// from the root of Debian 13 (KWin 6.3) or unstable (KWin 6.7) that
// scripts/make-roots.sh makes into $VELM_ROOTS (default /var/cache/velm-roots).
struct Release {
    const char* name;
    const char* root;  // the root's name, or nothing for this machine's
};
const Release RELEASES[] = {{"Debian12", nullptr}, {"Debian13", "trixie"}, {"Unstable", "sid"}};

std::string rootDir(const Release& release) {
    const char* roots = std::getenv("VELM_ROOTS");
    return std::string(roots && *roots ? roots : "/var/cache/velm-roots") + "/" + release.root;
}

bool existsIn(const std::string& root, const std::string& path) {
    return std::filesystem::exists(root + path);
}

// The tmpfs folders and read-only binds that put each host file of `files`
// (path in the view -> file on the host) at its path in a view over `root`,
// changing nothing of `root` itself: each file's folder, or the nearest one
// above it that `root` has, becomes a fresh folder in the view.
std::vector<std::string> placed(const std::string& root, const std::map<std::string, std::string>& files) {
    std::vector<std::string> folders;
    for (const auto& [path, file] : files) {
        auto folder = std::filesystem::path(path).parent_path();
        while (!existsIn(root, folder.string())) folder = folder.parent_path();
        folders.push_back(folder.string());
    }
    std::sort(folders.begin(), folders.end());
    std::vector<std::string> args;
    std::string last;
    for (const auto& f : folders) {
        // One below another already made fresh is in it.
        if (!last.empty() && (f == last || f.starts_with(last + "/"))) continue;
        args.insert(args.end(), {"--tmpfs", f});
        last = f;
    }
    for (const auto& [path, file] : files) args.insert(args.end(), {"--ro-bind", file, path});
    return args;
}

// A view of `root` for a program of it: the root's own folders read-only
// under a fresh top (so nothing of the root changes), this machine's /tmp,
// /dev, /proc and /sys, and `hostFolders` at their own paths. On this
// machine's own release, everything as it is.
std::vector<std::string> rootView(const std::string& root, const std::vector<std::string>& hostFolders) {
    std::vector<std::string> view = {"/usr/bin/bwrap", "--die-with-parent"};
    if (root == "/") {
        view.insert(view.end(), {"--dev-bind", "/", "/"});
        return view;
    }
    view.insert(view.end(), {"--tmpfs", "/"});
    for (const auto& entry : std::filesystem::directory_iterator(root)) {
        const std::string name = entry.path().filename().string();
        if (name == "tmp" || name == "dev" || name == "proc" || name == "sys") continue;
        // A folder of this machine's takes the place of the root's own.
        const bool hidden = std::any_of(hostFolders.begin(), hostFolders.end(), [&](const std::string& f) {
            return *std::next(std::filesystem::path(f).begin()) == name;
        });
        if (hidden) continue;
        if (entry.is_symlink())
            view.insert(view.end(), {"--symlink", std::filesystem::read_symlink(entry.path()).string(), "/" + name});
        else if (entry.is_directory())
            view.insert(view.end(), {"--ro-bind", entry.path().string(), "/" + name});
    }
    view.insert(view.end(), {"--bind", "/tmp", "/tmp", "--dev-bind", "/dev", "/dev", "--proc", "/proc", "--ro-bind",
                             "/sys", "/sys"});
    for (const auto& folder : hostFolders) view.insert(view.end(), {"--ro-bind", folder, folder});
    return view;
}

// A Plasma session's KWin (with the applications menu Plasma installs) on a
// virtual output of 1280x800 pixels at `scale`, seeing `files` at their installed
// paths. As root only: the programs must be at their installed paths for
// KWin and for the helper alike.
class PlasmaKWin : public HeadlessDesktop {
public:
    PlasmaKWin(const Release& release, const std::map<std::string, std::string>& files,
               std::vector<std::string> entries = {}, double scale = 1, Devices devices = Devices::none) {
        if (geteuid() != 0) {
            error_ = "programs run from their installed paths only in views, which need root";
            return;
        }
        if (access("/usr/bin/bwrap", X_OK) != 0) {
            error_ = "bwrap is not installed";
            return;
        }
        const std::string root = release.root ? rootDir(release) : "/";
        if (!existsIn(root, "/usr/bin/kwin_wayland")) {
            error_ = std::string("no KWin of ") + release.name + " at " + root + " (scripts/make-roots.sh makes it)";
            return;
        }
        if (!startBase({"dbus-daemon", "pipewire", "busctl"})) {
            stop();
            return;
        }
        const std::string& rt = runtime_.path();
        for (const auto& [name, value] : plasmaMenu(rt + "/config")) env_[name] = value;
        if (devices == Devices::standing) entries.push_back(binDir() + "/velm_test_kwin_devices");
        writeKWinEntries(rt + "/data/applications", entries);
        // A copy sheds the file capability the installed binary carries; KWin
        // 5 finds its platform plugin only under its own name.
        std::error_code ec;
        std::filesystem::copy_file(root + "/usr/bin/kwin_wayland", rt + "/kwin_wayland", ec);
        if (ec) {
            error_ = "cannot copy kwin_wayland: " + ec.message();
            stop();
            return;
        }
        auto view = rootView(root, {binDir()});
        const auto put = placed(root, files);
        view.insert(view.end(), put.begin(), put.end());
        view.push_back("--");
        // --width and --height are in points: 1280x800 pixels at any scale.
        std::ostringstream s;
        s << scale;
        if (!startCompositor({rt + "/kwin_wayland", "--virtual", "--width", std::to_string(int(1280 / scale)),
                              "--height", std::to_string(int(800 / scale)), "--scale", s.str(), "--socket", "wayland-k", "--no-lockscreen", "--no-global-shortcuts",
                              "--no-kactivities"},
                             "wayland-k", "org.kde.KWin", "KDE", view) ||
            (devices == Devices::standing && !startDevices(binDir() + "/velm_test_kwin_devices")))
            stop();
    }
};

// The package's files: the programs at their installed paths and the entries
// the build made for them in the applications folder.
std::map<std::string, std::string> installedPackage() {
    std::map<std::string, std::string> files = {{INSTALLED_HELPER, HELPER}, {INSTALLED_CAPTURE, CAPTURE}};
    for (const char* entry : {"velm-gui-helper.desktop", "velm-screencapture.desktop"})
        files[INSTALLED_ENTRIES + "/" + entry] = BUILT_ENTRIES + "/" + entry;
    return files;
}

// The installed helper, run in the session of `kwin` from a view of this
// machine that has the package's programs at their paths.
Captured installedHelper(const HeadlessDesktop& kwin, const std::vector<std::string>& args, const TempDir& out) {
    Sandbox box;
    box.bind(HELPER, INSTALLED_HELPER).bind(CAPTURE, INSTALLED_CAPTURE).bind(MODULE, INSTALLED_MODULE);
    box.bind(kwin.runtimeDir(), kwin.runtimeDir(), true).bind(out.path(), out.path(), true);
    std::vector<std::string> argv = {INSTALLED_HELPER};
    argv.insert(argv.end(), args.begin(), args.end());
    Launch launch{argv, kwin.env(), {}, seconds(20)};
    return box.run(launch);
}

class InstalledEntries : public ::testing::TestWithParam<Release> {};

// KWin knows the programs by their real paths and grants them what their
// installed entries ask for: fake input to the helper, screenshots to
// screencapture, which the helper runs from its fixed path.
TEST_P(InstalledEntries, GrantFakeInputAndScreenshotsToTheInstalledPrograms) {
    if (auto why = Sandbox::unavailableReason()) GTEST_SKIP() << *why;
    PlasmaKWin kwin(GetParam(), installedPackage());
    if (!kwin.error().empty()) GTEST_SKIP() << kwin.error();
    TempDir out;

    for (const auto& args : std::vector<std::vector<std::string>>{{"move", "200", "100"}, {"key", "escape"}}) {
        const auto r = installedHelper(kwin, args, out);
        EXPECT_EQ(r.exitCode, 0) << args[0] << ": " << r.err;
    }

    const std::string png = out.path() + "/screen.png";
    const auto shot = installedHelper(kwin, {"shot", png}, out);
    if (auto why = kwinCannotCapture(kwin)) {
        // Refused for that reason, not for want of the grant.
        EXPECT_NE(shot.err.find("while it draws without OpenGL"), std::string::npos) << shot.err;
        GTEST_SKIP() << *why;
    }
    ASSERT_EQ(shot.exitCode, 0) << shot.err;
    const auto picture = readPng(png);
    ASSERT_TRUE(picture);
    EXPECT_EQ(picture->width, 1280);
    EXPECT_EQ(picture->height, 800);
}

INSTANTIATE_TEST_SUITE_P(Kde, InstalledEntries, ::testing::ValuesIn(RELEASES),
                         [](const auto& release) { return std::string(release.param.name); });

// A Plasma session's KWin of one release, with a keyboard and mouse and the
// report window up, for the built programs; start() skips the test where that
// KWin cannot run here.
class WithWindow : public ::testing::TestWithParam<Release> {
protected:
    void start(double scale = 1) {
        kwin_ = std::make_unique<PlasmaKWin>(GetParam(), std::map<std::string, std::string>{},
                                             builtProgramsWithEntries(), scale, Devices::standing);
        if (!kwin_->error().empty()) GTEST_SKIP() << kwin_->error();
        window_ = std::make_unique<ReportWindow>(kwin_->env(), "#2040c0");
        ASSERT_TRUE(window_->ready()) << "the report window did not come up" << window_->said();
    }

    std::unique_ptr<PlasmaKWin> kwin_;
    std::unique_ptr<ReportWindow> window_;
};

class ScaledScreen : public WithWindow {};

// At scale 2 a screen of 1280x800 pixels is 640x400 points: points are where the
// pointer goes, a point off the screen goes to its nearest edge, and the
// picture is in points too, so its pixel (x, y) is point (x, y).
TEST_P(ScaledScreen, PointsArePointsOfTheLayoutAndThePictureIsInPoints) {
    start(2);
    if (IsSkipped() || HasFatalFailure()) return;
    auto& kwin = *kwin_;
    auto& window = *window_;

    // The screen in points, as the window that fills it says.
    const auto ready = window.lines().front();
    int width = 0, height = 0;
    ASSERT_EQ(std::sscanf(ready.c_str(), "ready %d %d", &width, &height), 2) << ready;
    // KWin 6 makes its virtual output 1280x800 at scale 1 whatever the scale
    // asked; the rows hold at either size.
    const bool scaled = width == 640 && height == 400;
    if (!GetParam().root) {
        EXPECT_TRUE(scaled) << ready;
    }

    struct Case {
        const char* x;
        const char* y;
        int reachedX, reachedY;  // in the window's own points
    };
    const Case cases[] = {
        {"600", "350", 600, 350},
        {"300.4", "10.6", 300, 11},
        {"5000", "5000", width - 1, height - 1},
        {"-40", "120", 0, 120},
    };
    for (const auto& c : cases) {
        const auto r = runCaptured({{HELPER, "move", c.x, c.y}, kwin.env(), {}, seconds(20)});
        ASSERT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(window.line("move "), "move " + std::to_string(c.reachedX) + " " + std::to_string(c.reachedY))
            << c.x << "," << c.y << window.said();
    }

    const std::string unscaled = scaled ? "" : "KWin 6 gives its virtual outputs no scale: shown at scale 1 only";
    if (auto why = kwinCannotCapture(kwin)) GTEST_SKIP() << *why << "; " << unscaled;
    TempDir dir;
    const std::string png = dir.path() + "/screen.png";
    const auto shot = runCaptured({{CAPTURE, "-x", "-t", "png", png}, kwin.env(), {}, seconds(20)});
    ASSERT_EQ(shot.exitCode, 0) << shot.err;
    const auto picture = readPng(png);
    ASSERT_TRUE(picture);
    EXPECT_EQ(picture->width, width);
    EXPECT_EQ(picture->height, height);
    EXPECT_EQ(picture->at(450, 100), (std::array<int, 3>{0x20, 0x40, 0xc0}));
    if (!scaled) GTEST_SKIP() << unscaled;
}

INSTANTIATE_TEST_SUITE_P(Kde, ScaledScreen, ::testing::ValuesIn(RELEASES),
                         [](const auto& release) { return std::string(release.param.name); });

class StopSignal : public WithWindow {};

// KWin 5.27 keeps the keys of a client that has gone pressed: a command
// stopped while it holds a key or a button lets it go first, so the next key
// arrives alone. The signal goes once the window has seen the hold; whether it
// came in time or after the command's end, nothing may stay pressed.
TEST_P(StopSignal, LeavesNothingPressed) {
    start();
    if (IsSkipped() || HasFatalFailure()) return;
    auto& kwin = *kwin_;
    auto& window = *window_;

    struct Case {
        std::vector<std::string> args;
        const char* held;      // what the window says once it is held: the moment of the signal
        const char* released;  // what it must say after the signal
    };
    const Case cases[] = {
        {{"key", "ctrl+a"}, "key 30 ctrl", nullptr},
        {{"click", "300", "200"}, "press left 300 200", "release left 300 200"},
    };
    for (const auto& c : cases) {
        window.clear();
        TempDir dir;
        std::vector<std::string> argv = {HELPER};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        Background helper(argv, kwin.env(), dir.path() + "/helper.log");
        ASSERT_TRUE(window.line(c.held)) << c.args[0] << window.said();
        kill(helper.pid(), SIGTERM);
        // Under load the command may have ended before the signal came.
        const auto status = helper.exitStatus(seconds(5));
        const std::string said = readFile(dir.path() + "/helper.log");
        if (status == 0) {
            EXPECT_EQ(said.rfind(c.args[0] + " ok: ", 0), 0u) << said;
        } else {
            EXPECT_EQ(status, 1) << c.args[0];
            EXPECT_EQ(said, c.args[0] + ": interrupted by SIGTERM\n");
        }
        if (c.released) {
            EXPECT_TRUE(window.line(c.released)) << c.args[0] << window.said();
        }

        const auto r = runCaptured({{HELPER, "key", "return"}, kwin.env(), {}, seconds(20)});
        ASSERT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(window.line("key 28"), "key 28 -") << "after " << c.args[0] << window.said();
    }
}

INSTANTIATE_TEST_SUITE_P(Kde, StopSignal, ::testing::ValuesIn(RELEASES),
                         [](const auto& release) { return std::string(release.param.name); });

// `argv` of Debian 13's wl-clipboard, in the session of `kwin`: it speaks both
// data controls (KWin 6.5 and later offer only the ext one), and Debian 12's
// read nothing back from KWin 5.27 in this set-up.
const Release CLIPBOARD_TOOLS = RELEASES[1];
Captured clipboardTool(const HeadlessDesktop& kwin, const std::vector<std::string>& argv, const std::string& input = "") {
    auto line = rootView(rootDir(CLIPBOARD_TOOLS), {});
    line.push_back("--");
    line.insert(line.end(), argv.begin(), argv.end());
    return runCaptured({line, kwin.env(), input, seconds(10)});
}

class ClipboardOfAnyType : public WithWindow {};

// What the customer copied, whatever its type, is there again after `type`,
// byte for byte, served on after the helper has gone.
TEST_P(ClipboardOfAnyType, IsPutBackWholeAfterThePaste) {
    if (!existsIn(rootDir(CLIPBOARD_TOOLS), "/usr/bin/wl-copy"))
        GTEST_SKIP() << "no wl-clipboard of " << CLIPBOARD_TOOLS.name << " at " << rootDir(CLIPBOARD_TOOLS);
    start();
    if (IsSkipped() || HasFatalFailure()) return;
    auto& kwin = *kwin_;
    auto& window = *window_;

    // A picture's bytes: NULs and bytes that are no UTF-8 at all.
    std::string image = "\x89PNG\r\n\x1a\n";
    for (int i = 0; i < 4096; ++i) image += static_cast<char>((i * 7) & 0xff);
    // wl-copy leaves a server behind; it must not hold our pipes open.
    clipboardTool(kwin, {"/bin/sh", "-c", "exec wl-copy -t image/png >/dev/null 2>&1"}, image);
    const auto picture = [&] {
        return clipboardTool(kwin, {"wl-paste", "-n", "-t", "image/png"}).out;
    };
    // wl-copy's server takes the selection after wl-copy itself has returned.
    ASSERT_TRUE(eventually([&] { return picture() == image; }))
        << "the customer's copy did not take the clipboard";

    const auto r = runCaptured({{HELPER, "type", "漢字 ok"}, kwin.env(), {}, seconds(20)});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "type ok (paste): 5 chars\n");
    EXPECT_EQ(window.line("text "), "text 漢字 ok") << window.said();

    const auto back = picture();
    EXPECT_EQ(back.size(), image.size());
    EXPECT_TRUE(back == image) << "the picture came back changed";
}

INSTANTIATE_TEST_SUITE_P(Kde, ClipboardOfAnyType, ::testing::ValuesIn(RELEASES),
                         [](const auto& release) { return std::string(release.param.name); });

}  // namespace
}  // namespace velm::test
