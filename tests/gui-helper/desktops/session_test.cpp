// The helper run from an SSH shell (root, empty environment) finds the
// customer's GNOME or KDE session through logind's state files and the
// session's processes, and drives and captures it as the customer (whose
// session bus refuses root), while the picture is written with root's rights.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>

#include "headless_desktops.h"
#include "scene.h"

namespace velm::test {
namespace {

const uid_t CUSTOMER = static_cast<uid_t>(std::stoi(CUSTOMER_UID));

struct CustomersDesktop {
    const char* name;
    Kind kind;
    std::function<std::unique_ptr<HeadlessDesktop>(Release)> start;
    ClipboardAccess clipboard;
    std::vector<std::string> reader;  // prints the clipboard, run in the session
};

const CustomersDesktop DESKTOPS[] = {
    {"GNOME", Kind::gnome, [](Release release) { return std::make_unique<HeadlessMutter>(CUSTOMER, Devices::standing, release); },
     mutterClipboard,
     {binDir() + "/velm_test_mutter_clipboard"}},
    // The helper runs screencapture from where it is installed, which is
    // where KWin must find it too.
    {"KDE", Kind::kde,
     [](Release release) {
         return std::make_unique<HeadlessKWin>(
             std::vector<std::string>{binDir() + "/velm-gui-helper", "/usr/sbin/screencapture"}, CUSTOMER,
             std::map<std::string, std::string>{{"/usr/sbin/screencapture", binDir() + "/screencapture"}},
             Devices::standing, release);
     },
     kwinClipboard,
     {"wl-paste", "-n"}},
};

class ThroughTheSessionFinder : public ::testing::TestWithParam<std::tuple<CustomersDesktop, Release>> {};

TEST_P(ThroughTheSessionFinder, EveryCommandReachesTheCustomersDesktop) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run the session as the customer";
    if (auto why = Sandbox::unavailableReason()) GTEST_SKIP() << *why;
    const auto& [row, release] = GetParam();
    const auto desktop = row.start(release);
    if (!desktop->error().empty()) GTEST_SKIP() << desktop->error();
    ReportWindow window(desktop->env(), "#20c040", desktop->asUser({}));
    ASSERT_TRUE(window.ready()) << "the report window did not come up";

    auto box = sceneView({{"/run/systemd/seats/seat0", seatFile("c1", "c1")},
                          {"/run/systemd/sessions/c1", sessionFile("wayland", "active", "")}});
    TempDir dir;
    box->bind(desktop->runtimeDir(), desktop->runtimeDir(), true)
        .bind(binDir() + "/screencapture", "/usr/sbin/screencapture")
        .bind(dir.path(), dir.path(), true);
    const auto& env = desktop->env();
    std::string scene = std::string("session_process ") + CUSTOMER_UID + " XDG_SESSION_ID=c1";
    for (const char* name : {"WAYLAND_DISPLAY", "XDG_RUNTIME_DIR", "DBUS_SESSION_BUS_ADDRESS", "XDG_CURRENT_DESKTOP"})
        scene += std::string(" ") + name + "=" + env.at(name).value_or("");

    const std::string helper = binDir() + "/velm-gui-helper";

    auto r = runScene(*box, scene, helper + " move 300 200");
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "move ok: 300.0,200.0\n");
    EXPECT_EQ(window.line("move 300 200"), "move 300 200") << window.said();

    r = runScene(*box, scene, helper + " click 400 310 right");
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(window.line("press "), "press right 400 310") << window.said();

    r = runScene(*box, scene, helper + " key ctrl+a");
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(window.line("key 30"), "key 30 ctrl") << window.said();

    const DesktopSpec spec{row.kind, release};
    if (auto why = knownFault(spec, "type")) GTEST_SKIP() << *why;
    // The customer's clipboard is back once the helper has exited, read in
    // the same view while it lasts (a keeper there ends with it).
    const auto clipboard = row.clipboard;
    clipboard(*desktop, "customer's text");
    ASSERT_EQ(clipboard(*desktop, {}), "customer's text");
    std::vector<std::string> reader = {"env"};
    for (const char* name : {"WAYLAND_DISPLAY", "XDG_RUNTIME_DIR", "DBUS_SESSION_BUS_ADDRESS"})
        reader.push_back(std::string(name) + "=" + env.at(name).value_or(""));
    reader.insert(reader.end(), row.reader.begin(), row.reader.end());
    std::string readIt;
    for (const auto& word : desktop->asUser(reader)) readIt += " " + word;
    r = runScene(*box, scene, "/bin/sh -c '\"$0\" type 漢字 e\u0301 &&" + readIt + "' " + helper);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "type ok (paste): 4 chars\ncustomer's text");
    EXPECT_EQ(window.line("text "), "text 漢字 e\u0301") << window.said();

    // The folder is root's alone: only the caller's rights can write there.
    chmod(dir.path().c_str(), 0700);
    const std::string shot = dir.path() + "/shot.png";
    if (auto why = desktop->captureUnavailable()) GTEST_SKIP() << *why;
    if (auto why = knownFault(spec, "shot")) GTEST_SKIP() << *why;
    r = runScene(*box, scene, helper + " shot " + shot);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    expectPictureOfScreen(shot, {0x20, 0xc0, 0x40});
}

INSTANTIATE_TEST_SUITE_P(Customer, ThroughTheSessionFinder,
                         ::testing::Combine(::testing::ValuesIn(DESKTOPS), ::testing::ValuesIn(RELEASES)),
                         [](const auto& row) {
                             return std::string(std::get<0>(row.param).name) + releaseName(std::get<1>(row.param));
                         });

}  // namespace
}  // namespace velm::test
