// What is particular to KDE Plasma, on the KWin of the tables of each Debian
// release: KWin grants fake input and screenshots only to the programs its
// desktop entries name, so without entries each program fails with one line,
// and with the entries the package installs, the installed programs get both;
// and Plasma's clipboard manager keeps none of what the helper types.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "files.h"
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
    DesktopSetup noEntries;
    noEntries.entries = std::vector<std::string>{};
    HeadlessKWin kwin(Devices::none, Release::debian12, noEntries);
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
    DesktopSetup package;
    package.entries = std::vector<std::string>{};
    package.installed = installedPackage();
    HeadlessKWin kwin(Devices::none, GetParam(), package);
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
                         [](const auto& release) { return releaseName(release.param); });

// ---- Plasma's clipboard manager

class PlasmaClipboard : public ::testing::TestWithParam<Release> {};

// The text the manager lists, one entry a line.
std::string klipperHistory(const HeadlessDesktop& plasma) {
    const auto r = runCaptured({plasma.asUser({"/usr/bin/busctl", "--user", "call", "org.kde.klipper", "/klipper",
                                               "org.kde.klipper.klipper", "getClipboardHistoryMenu"}),
                                plasma.env(), {}, seconds(10)});
    return r.out;
}

// Every file the manager keeps its history in, as one text.
std::string klipperFiles(const HeadlessDesktop& plasma) {
    // Plasma 5 writes its history file when asked (or when it ends).
    runCaptured({plasma.asUser({"/usr/bin/busctl", "--user", "call", "org.kde.klipper", "/klipper",
                                "org.kde.klipper.klipper", "saveClipboardHistory"}),
                 plasma.env(), {}, seconds(10)});
    std::string all;
    std::error_code ec;
    for (const auto& entry :
         std::filesystem::recursive_directory_iterator(plasma.runtimeDir() + "/data/klipper", ec))
        if (entry.is_regular_file()) all += readFile(entry.path());
    return all;
}

// The same text as Plasma 5's history file holds it (UTF-16, big end first).
std::string utf16(const std::string& ascii) {
    std::string out;
    for (const char c : ascii) out += std::string{'\0', c};
    return out;
}

// The helper's text is marked secret: Plasma's manager lists none of it, in
// memory or on disk, and the customer's own entry is still there.
TEST_P(PlasmaClipboard, KeepsNothingTyped) {
    const auto plasma = startDesktop({Kind::kde, GetParam(), Devices::standing, true});
    if (!plasma->error().empty()) GTEST_SKIP() << plasma->error();
    plasma->clipboard(std::string("customer entry 41"));
    ASSERT_TRUE(eventually([&] { return klipperHistory(*plasma).find("customer entry 41") != std::string::npos; }))
        << klipperHistory(*plasma);
    ReportWindow window(plasma->env(), "#20c040");
    ASSERT_TRUE(window.ready()) << window.said();
    const auto r = runCaptured({{HELPER, "type", "typed secret 42"}, plasma->env(), {}, seconds(30)});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(window.line("text "), "text typed secret 42") << window.said();
    EXPECT_EQ(plasma->clipboard(std::nullopt), "customer entry 41");
    const std::string listed = klipperHistory(*plasma);
    EXPECT_EQ(listed.find("typed secret 42"), std::string::npos) << listed;
    EXPECT_NE(listed.find("customer entry 41"), std::string::npos) << listed;
    const std::string files = klipperFiles(*plasma);
    EXPECT_EQ(files.find("typed secret 42"), std::string::npos);
    EXPECT_EQ(files.find(utf16("typed secret 42")), std::string::npos);
    EXPECT_TRUE(files.find("customer entry 41") != std::string::npos ||
                files.find(utf16("customer entry 41")) != std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Plasma, PlasmaClipboard, ::testing::ValuesIn(RELEASES),
                         [](const auto& release) { return releaseName(release.param); });

}  // namespace
}  // namespace velm::test
