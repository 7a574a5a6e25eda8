// The session finder's choices, each in a private view with real X servers,
// real processes of the customer and logind's state files read by the real
// sd-login.
#include <gtest/gtest.h>
#include <unistd.h>

#include "scene.h"

namespace velm::test {
namespace {

const std::string SHOW = binDir() + "/velm-test-show-session";
const std::string SEAT0 = "/run/systemd/seats/seat0";
const std::string SESSION3 = "/run/systemd/sessions/3";

// Session 3's X server :5 with its cookie, and a process of the session.
const std::string SESSION3_ON_5 = R"(
cookie /tmp/c5 :5; xserver 5 -auth /tmp/c5
session_process 1000 DISPLAY=:5 XAUTHORITY=/tmp/c5 XDG_SESSION_ID=3 XDG_CURRENT_DESKTOP=XFCE XDG_SESSION_DESKTOP=xfce
)";
// Without logind: the customer's own X server on :5, and a process of the session.
const std::string USERS_5 = R"(
cookie /tmp/c5 :5; user_xserver 1000 5 -auth /tmp/c5
session_process 1000 DISPLAY=:5 XAUTHORITY=/tmp/c5
)";

struct Case {
    const char* name;
    std::map<std::string, std::string> files;
    std::string scene;
    std::string callerEnv;  // VAR=VALUE words before the program
    std::map<std::string, std::string> expected;
    bool runtimeFolder = false;  // the customer has /run/user/1000
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class Finder : public ::testing::TestWithParam<Case> {
protected:
    void SetUp() override {
        if (auto why = Sandbox::unavailableReason()) GTEST_SKIP() << *why;
    }
};

TEST_P(Finder, Chooses) {
    const Case& c = GetParam();
    if (c.scene.find("compositor") != std::string::npos && access("/usr/bin/sway", X_OK) != 0)
        GTEST_SKIP() << "no sway to play the Wayland compositor";
    const auto box = sceneView(c.files, c.runtimeFolder);
    const auto r = runScene(*box, c.scene, c.callerEnv + " " + SHOW);
    const auto found = keyValues(r.out);
    for (const auto& [key, value] : c.expected) EXPECT_EQ(found.count(key) ? found.at(key) : "(none)", value) << key;
    EXPECT_EQ(r.exitCode, c.expected.count("why") ? 1 : 0) << r.out << r.err;
}

const std::map<std::string, std::string> LOGIND = {
    {SEAT0, seatFile("3", "3")}, {SESSION3, sessionFile("x11", "active", "DISPLAY=:5\n")}};

INSTANTIATE_TEST_SUITE_P(
    Cases, Finder,
    ::testing::Values(
        Case{"LogindSessionWithItsProcessesVariables", LOGIND,
             // The same user's other session has more processes and must not count.
             SESSION3_ON_5 + R"(
xserver 6
session_process 1000 DISPLAY=:6 XDG_SESSION_ID=9
session_process 1000 DISPLAY=:6 XDG_SESSION_ID=9)",
             "",
             {{"type", "x11"},
              {"id", "3"},
              {"uid", "1000"},
              {"gid", "1000"},
              {"display", ":5"},
              {"xauthority", "/tmp/c5"},
              {"runtime", "/run/user/1000"},
              {"bus", "unix:path=/run/user/1000/bus"},
              {"current_desktop", "XFCE"},
              {"session_desktop", "xfce"}}},
        Case{"DisplayFromTheProcessesWhenTheSessionFileHasNone",
             {{SEAT0, seatFile("3", "3")}, {SESSION3, sessionFile("x11", "active", "")}},
             SESSION3_ON_5,
             "",
             {{"display", ":5"}, {"xauthority", "/tmp/c5"}}},
        Case{"SessionDesktopFromLogindWhenTheProcessesNameNone",
             {{SEAT0, seatFile("3", "3")}, {SESSION3, sessionFile("x11", "active", "DESKTOP=\"xfce\"\n")}},
             "cookie /tmp/c5 :5; xserver 5 -auth /tmp/c5\nsession_process 1000 DISPLAY=:5 XDG_SESSION_ID=3",
             "",
             {{"session_desktop", "xfce"}, {"current_desktop", ""}}},
        Case{"SeatWithoutActiveLineTakesTheActiveGraphicalSession",
             {{SEAT0, seatFile(std::nullopt, "3")}, {SESSION3, sessionFile("x11", "active", "DISPLAY=:5\n")}},
             SESSION3_ON_5,
             "",
             {{"id", "3"}, {"display", ":5"}}},
        Case{"SessionThatIsNotActive",
             {{SEAT0, seatFile(std::nullopt, "3")}, {SESSION3, sessionFile("x11", "online", "DISPLAY=:5\n")}},
             SESSION3_ON_5,
             "",
             {{"why", "no active graphical session on seat0"}}},
        Case{"DesktopStartedFromAConsoleLogin",
             {{SEAT0, seatFile("3", "3")}, {SESSION3, sessionFile("tty", "active", "")}},
             SESSION3_ON_5,
             "",
             {{"type", "x11"}, {"display", ":5"}}},
        Case{"CookieOnlyInTheServersAuthArgument", LOGIND,
             // As startx leaves it: the server's file is the customer's own.
             R"(
cookie /tmp/serverauth :5; chmod 600 /tmp/serverauth; chown 1000 /tmp/serverauth; xserver 5 -auth /tmp/serverauth
session_process 1000 DISPLAY=:5 XDG_SESSION_ID=3)",
             "",
             {{"display", ":5"}, {"xauthority", "/tmp/serverauth"}}},
        Case{"WrongSessionCookieThenTheRuntimeFoldersFile", LOGIND,
             R"(
mkdir /tmp/rt; cookie /tmp/wrong :5; cookie /tmp/rt/xauth_Ab12 :5; xserver 5 -auth /tmp/rt/xauth_Ab12
session_process 1000 DISPLAY=:5 XAUTHORITY=/tmp/wrong XDG_RUNTIME_DIR=/tmp/rt XDG_SESSION_ID=3)",
             "",
             {{"xauthority", "/tmp/rt/xauth_Ab12"}, {"runtime", "/tmp/rt"}, {"bus", "unix:path=/tmp/rt/bus"}}},
        Case{"CookieInTheUsersHome", LOGIND,
             R"(
cookie /tmp/home/customer/.Xauthority :5; cp /tmp/home/customer/.Xauthority /tmp/auth5
xserver 5 -auth /tmp/auth5; rm /tmp/auth5
session_process 1000 DISPLAY=:5 XDG_SESSION_ID=3)",
             "",
             {{"xauthority", "/tmp/home/customer/.Xauthority"}}},
        Case{"EveryCookieRefused", LOGIND,
             R"(
cookie /tmp/c5 :5; xserver 5 -auth /tmp/c5; cookie /tmp/other :5
session_process 1000 DISPLAY=:5 XAUTHORITY=/tmp/other XDG_SESSION_ID=3; rm /tmp/c5)",
             "",
             {{"why", "X display :5 refuses every X authority found"}}},
        // Root's own server: root stays root and reads only what its caller named.
        Case{"CallersOwnDisplayWins", LOGIND, SESSION3_ON_5 + "\nxserver 6", "DISPLAY=:6",
             {{"customer.uid", "0"}, {"self.uids", "0,0,0"}, {"display", ":6"}, {"id", ""}, {"xauthority", ""}}},
        Case{"CallersWaylandDisplayBelongsToItsCompositorsOwner", {}, "compositor",
             "WAYLAND_DISPLAY=wayland-1 XDG_RUNTIME_DIR=/tmp/rt",
             {{"customer.uid", "1000"},
              {"self.uids", "1000,1000,1000"},
              {"type", "wayland"},
              {"uid", "1000"},
              {"wayland", "/tmp/rt/wayland-1"},
              {"runtime", "/tmp/rt"},
              {"id", ""}}},
        // A user's display named by root's caller: that user, with the session's own cookies.
        Case{"CallersDisplayOfAUsersServer", {},
             "cookie /tmp/c5 :5; user_xserver 1000 5 -auth /tmp/c5\nsession_process 1000 DISPLAY=:5 XAUTHORITY=/tmp/c5",
             "DISPLAY=:5",
             {{"customer.uid", "1000"}, {"self.uids", "1000,1000,1000"}, {"display", ":5"}, {"xauthority", "/tmp/c5"}}},
        Case{"CallersDisplayThatDoesNotOpenIsPassedOver", LOGIND, SESSION3_ON_5, "DISPLAY=:9",
             {{"display", ":5"}, {"id", "3"}}},
        Case{"WaylandSessionFromLogind",
             {{SEAT0, seatFile("3", "3")}, {SESSION3, sessionFile("wayland", "active", "")}},
             R"(compositor
session_process 1000 WAYLAND_DISPLAY=wayland-1 XDG_RUNTIME_DIR=/tmp/rt XDG_SESSION_ID=3 XDG_CURRENT_DESKTOP=sway:wlroots XDG_SESSION_DESKTOP=sway)",
             "",
             {{"type", "wayland"},
              {"id", "3"},
              {"wayland", "/tmp/rt/wayland-1"},
              {"display", ""},
              {"bus", "unix:path=/tmp/rt/bus"},
              {"current_desktop", "sway:wlroots"},
              {"session_desktop", "sway"}}},
        Case{"WaylandSessionWhoseProcessesNameNoSocket",
             {{SEAT0, seatFile("3", "3")}, {SESSION3, sessionFile("wayland", "active", "")}},
             "compositor\nsession_process 1000 XDG_RUNTIME_DIR=/tmp/rt XDG_SESSION_ID=3",
             "",
             {{"type", "wayland"}, {"wayland", "/tmp/rt/wayland-1"}}},
        Case{"NoLogindTheUserWhoRunsTheCompositor",
             {},
             "compositor /run/user/1000\nsession_process 1000 WAYLAND_DISPLAY=wayland-1 XDG_RUNTIME_DIR=/run/user/1000",
             "",
             {{"customer.uid", "1000"},
              {"self.uids", "1000,1000,1000"},
              {"type", "wayland"},
              {"id", ""},
              {"uid", "1000"},
              {"wayland", "/run/user/1000/wayland-1"}},
             true},
        // Only a compositor in its user's own runtime folder counts: anyone may make a socket elsewhere.
        Case{"NoLogindACompositorOutsideItsUsersRuntimeFolder",
             {},
             "compositor\nsession_process 1000 WAYLAND_DISPLAY=wayland-1 XDG_RUNTIME_DIR=/tmp/rt",
             "",
             {{"why", "no graphical session on seat0"}}},
        Case{"NoLogindTheUserWhoRunsTheDisplayServer",
             {},
             // :6 is root's and named by more processes, of root and a system account.
             USERS_5 + R"(
xserver 6
session_process 0 DISPLAY=:6
session_process 110 DISPLAY=:6
session_process 110 DISPLAY=:6)",
             "",
             {{"customer.uid", "1000"},
              {"type", "x11"},
              {"id", ""},
              {"uid", "1000"},
              {"display", ":5"},
              {"xauthority", "/tmp/c5"}}},
        Case{"NoLogindAStaleSocketIsPassedOver",
             {},
             USERS_5 + R"(
stale_socket /tmp/.X11-unix/X7
session_process 1000 DISPLAY=:7
session_process 1000 DISPLAY=:7)",
             "",
             {{"display", ":5"}}},
        // Nobody can tell whose desktop it is: nothing is guessed.
        Case{"NoLogindTwoUsersWithDisplays",
             {},
             USERS_5 + R"(
cookie /tmp/c6 :6; user_xserver 1001 6 -auth /tmp/c6
for i in 1 2 3 4 5 6 7 8; do session_process 1001 DISPLAY=:6 XAUTHORITY=/tmp/c6; done)",
             "",
             {{"why", "users 1000 and 1001 both run display servers, and no logind says which is the customer: "
                      "name the display with DISPLAY or WAYLAND_DISPLAY"}}},
        Case{"NoLogindOnlyRootsDisplay",
             {},
             SESSION3_ON_5,
             "",
             {{"why", "no graphical session on seat0, and only root or system accounts run display servers here: "
                      "name the display with DISPLAY or WAYLAND_DISPLAY"}}},
        Case{"NoSessionAtAll",
             {},
             "",
             "",
             {{"why", "no graphical session on seat0"}}}),
    [](const ::testing::TestParamInfo<Case>& p) { return std::string(p.param.name); });

// Root becomes the customer: its uid, gid and groups, and the account's own
// variables; the customer stays as it is; another user gets nothing of the
// customer's session.
TEST(BecomingTheCustomer, RootTakesTheUserItsGroupsAndItsVariables) {
    if (auto why = Sandbox::unavailableReason()) GTEST_SKIP() << *why;
    struct Caller {
        std::string prefix;  // how the program is started
        std::map<std::string, std::string> expected;
    };
    const std::vector<Caller> callers = {
        {"HOME=/root USER=root LOGNAME=root XDG_RUNTIME_DIR=/run/user/0 ",
         {{"self.uids", "1000,1000,1000"},
          {"self.gids", "1000,1000,1000"},
          {"self.groups", "1000,1500"},
          {"self.HOME", CUSTOMER_HOME},
          {"self.USER", "customer"},
          {"self.LOGNAME", "customer"},
          // logind keeps no folder for the customer here: root's is not passed on.
          {"self.XDG_RUNTIME_DIR", "(unset)"},
          {"uid", "1000"},
          {"display", ":5"}}},
        {"setpriv --reuid=1000 --regid=1000 --clear-groups ",
         {{"self.uids", "1000,1000,1000"}, {"self.groups", ""}, {"uid", "1000"}, {"display", ":5"}}},
        {"setpriv --reuid=1001 --regid=1001 --clear-groups ",
         {{"self.uids", "1001,1001,1001"}, {"why", "the active session on seat0 is user 1000's"}}},
    };
    // Where every user can run it.
    const std::string show = "/usr/local/bin/velm-test-show-session";
    for (const auto& c : callers) {
        SCOPED_TRACE(c.prefix);
        auto box = sceneView(LOGIND);
        box->bind(SHOW, show);
        const auto r = runScene(*box, SESSION3_ON_5, c.prefix + show);
        const auto got = keyValues(r.out);
        for (const auto& [key, value] : c.expected)
            EXPECT_EQ(got.count(key) ? got.at(key) : "(none)", value) << key << "\n" << r.out << r.err;
    }
}

// The child root goes on in holds the standard streams alone, and what it
// writes reaches root's caller as one line of plain text: no terminal
// controls, no second line of the child's making.
TEST(BecomingTheCustomer, RootsChildHoldsNothingOfRootsAndCannotDriveItsTerminal) {
    if (auto why = Sandbox::unavailableReason()) GTEST_SKIP() << *why;
    auto box = sceneView(LOGIND);
    // Descriptors 3 and 4 of root's caller: a file only root may write, and a copy of its terminal.
    const auto r = runScene(*box, SESSION3_ON_5 + "\nexec 3>/tmp/rootonly 4>&1",
                            SHOW + " relay \"$(printf '\\033]0;title\\007\\033[2J\\302\\233\\nforged=1')\"");
    const auto got = keyValues(r.out);
    SCOPED_TRACE(r.out + r.err);
    EXPECT_EQ(got.at("child.line"), "fds=0,1,2 said=\\x1b]0;title\\x07\\x1b[2J\\u009b");
    EXPECT_EQ(got.count("forged"), 0U);
    EXPECT_EQ(got.at("child.status"), "3");
}

// A child that leaves a process behind writing to its streams for ever:
// root reads a bounded part of what comes after the child's end, kills
// what is left of the child's process group, and is done. A process that
// left the group is cut off (its pipes closed).
TEST(BecomingTheCustomer, RootsRelayEndsWithTheChildWhateverItLeaves) {
    if (auto why = Sandbox::unavailableReason()) GTEST_SKIP() << *why;
    for (const std::string how : {"", " away"}) {
        SCOPED_TRACE("flood" + how);
        auto box = sceneView(LOGIND);
        const auto r = runScene(*box, SESSION3_ON_5 + "\n" + SHOW + " flood" + how +
                                          "; sleep 0.3; echo \"left=$(pgrep -u 1000 -c velm-test-show)\"",
                                "true");
        const auto got = keyValues(r.out);
        EXPECT_EQ(got.count("child.line") ? got.at("child.line") : "", "flooding") << r.out.substr(0, 2000);
        EXPECT_EQ(got.count("relay.lasted") ? got.at("relay.lasted") : "", "briefly");
        EXPECT_EQ(got.count("left") ? got.at("left") : "", "0");
    }
}

}  // namespace
}  // namespace velm::test
