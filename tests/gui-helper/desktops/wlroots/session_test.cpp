// The helper run from an SSH shell (root, empty environment) finds the
// customer's sway through logind's state files and the session's processes,
// and acts on it as the customer.
#include <gtest/gtest.h>

#include "picture.h"
#include "scene.h"
#include "sway_test_support.h"

namespace velm::test {
namespace {

TEST(HelperOnSwayThroughTheSessionFinder, ClickAndShotReachTheCustomersSway) {
    if (auto why = Sandbox::unavailableReason()) GTEST_SKIP() << *why;
    Sway sway(1280, 800, static_cast<uid_t>(std::stoi(CUSTOMER_UID)));
    if (!sway.ok()) GTEST_SKIP() << "no headless sway: " << sway.error();
    TempDir dir;
    auto env = sway.clientEnv();
    env["QT_QPA_PLATFORM"] = "wayland";
    const std::string log = dir.path() + "/events";
    Background window({VELM_REPORT_WINDOW, "#3366cc"}, env, log);
    ASSERT_TRUE(waitForLine(log, "ready 1280 800", std::chrono::seconds(20)));

    auto box = sceneView({{"/run/systemd/seats/seat0", seatFile("c1", "c1")},
                          {"/run/systemd/sessions/c1", sessionFile("wayland", "active", "")}});
    box->bind(sway.runtimeDir(), sway.runtimeDir(), true)
        .bind(binDir() + "/screencapture", "/usr/sbin/screencapture")
        .bind(dir.path(), dir.path(), true);
    const std::string scene = std::string("session_process ") + CUSTOMER_UID + " WAYLAND_DISPLAY=" + sway.socket() +
                              " XDG_RUNTIME_DIR=" + sway.runtimeDir() + " XDG_SESSION_ID=c1 XDG_CURRENT_DESKTOP=sway";
    const std::string helper = binDir() + "/velm-gui-helper";

    auto r = runScene(*box, scene, helper + " click 300 400");
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "click ok: left @ 300.0,400.0\n");
    EXPECT_TRUE(waitForLine(log, "press left 300 400"));

    const std::string shot = dir.path() + "/shot.png";
    r = runScene(*box, scene, helper + " shot " + shot);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    const auto picture = readPng(shot);
    ASSERT_TRUE(picture);
    EXPECT_EQ(picture->width, 1280);
    EXPECT_EQ(picture->at(640, 300), (std::array<int, 3>{0x33, 0x66, 0xcc}));
}

}  // namespace
}  // namespace velm::test
