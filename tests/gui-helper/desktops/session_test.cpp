// The helper run from an SSH shell (root, empty environment) finds the
// customer's GNOME session through logind's state files and the session's
// processes, and drives and captures Mutter over the customer's own session
// bus, while the picture is written with root's rights.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "headless_desktops.h"
#include "scene.h"

namespace velm::test {
namespace {

TEST(HelperOnGnomeThroughTheSessionFinder, MoveAndShotReachTheCustomersMutter) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run the session as the customer";
    if (auto why = Sandbox::unavailableReason()) GTEST_SKIP() << *why;
    const auto customer = static_cast<uid_t>(std::stoi(CUSTOMER_UID));
    HeadlessMutter mutter(customer);
    if (!mutter.error().empty()) GTEST_SKIP() << mutter.error();
    ReportWindow window(mutter.env(), "#20c040", mutter.asUser({}));
    ASSERT_TRUE(window.ready()) << "the report window did not come up";

    auto box = sceneView({{"/run/systemd/seats/seat0", seatFile("c1", "c1")},
                          {"/run/systemd/sessions/c1", sessionFile("wayland", "active", "")}});
    TempDir dir;
    box->bind(mutter.runtimeDir(), mutter.runtimeDir(), true)
        .bind(binDir() + "/screencapture", "/usr/sbin/screencapture")
        .bind(dir.path(), dir.path(), true);
    const std::string& rt = mutter.runtimeDir();
    const std::string scene = std::string("session_process ") + CUSTOMER_UID + " WAYLAND_DISPLAY=wayland-0" +
                              " XDG_RUNTIME_DIR=" + rt + " DBUS_SESSION_BUS_ADDRESS=unix:path=" + rt + "/bus" +
                              " XDG_SESSION_ID=c1 XDG_CURRENT_DESKTOP=GNOME";

    const std::string helper = binDir() + "/velm-gui-helper";

    auto r = runScene(*box, scene, helper + " move 300 200");
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "move ok: 300.0,200.0\n");
    EXPECT_EQ(window.line("move 300 200"), "move 300 200") << window.said();

    // The folder is root's alone: only the caller's rights can write there.
    chmod(dir.path().c_str(), 0700);
    const std::string shot = dir.path() + "/shot.png";
    r = runScene(*box, scene, helper + " shot " + shot);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    expectPictureOfScreen(shot, {0x20, 0xc0, 0x40});
}

}  // namespace
}  // namespace velm::test
