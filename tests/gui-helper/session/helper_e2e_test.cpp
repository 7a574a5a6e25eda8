// The real helper from an empty environment, as an SSH shell gives it, in a
// private view: with no logind, the customer (uid 1000) drives their own X
// session, which the helper finds by the one display server in the view (the
// kernel's listening sockets, which a private network shows only for servers
// inside it: the server and its clients run in the view, unlike the desktops
// of desktops_test.cpp); with no session, each command answers with one line.
#include <gtest/gtest.h>

#include "scene.h"

namespace velm::test {
namespace {

const std::string BIN = binDir();
// Where the view holds the programs: at their installed places, where the
// customer can reach them too.
const std::string HELPER = "/usr/bin/velm-gui-helper";
const std::string CAPTURE = "/usr/sbin/screencapture";
const std::string TEXT_FIELD = "/usr/local/bin/velm_test_text_field";
const std::string LOGIND_SEAT = "/run/systemd/seats/seat0";
const std::string LOGIND_SESSION = "/run/systemd/sessions/3";

// The customer's desktop on :5. The text field fills the top left, the click
// reporter (xev) sits below it; no window manager, so focus follows the pointer.
std::string customerDesktop() {
    return R"SH(
mkdir -m 1777 /tmp/shared
cookie /tmp/c5 :5; xserver 5 -auth /tmp/c5 -screen 0 640x480x24
customer() {
  env -i DISPLAY=:5 XAUTHORITY=/tmp/c5 XDG_SESSION_ID=3 HOME=/tmp/home/customer QT_QPA_PLATFORM=xcb \
    setpriv --reuid=1000 --regid=1000 --clear-groups "$@"
}
customer )SH" + TEXT_FIELD + R"SH( /tmp/shared/ready /tmp/shared/out >/dev/null 2>&1 &
customer xev -geometry 200x200+0+200 -event button >/tmp/shared/clicks 2>/dev/null &
i=0; until [ -e /tmp/shared/ready ] || [ $i -gt 1000 ]; do sleep 0.02; i=$((i+1)); done
printf "customer's text" | customer xclip -selection clipboard
as_cookie() { DISPLAY=:5 XAUTHORITY=/tmp/c5 "$@"; }
until as_cookie xwininfo -name Event\ Tester >/dev/null 2>&1 || [ $i -gt 2000 ]; do sleep 0.02; i=$((i+1)); done
)SH";
}

// The PNG's signature and size, read from its header.
const std::string PNG_SIZE =
    R"SH(python3 -c 'import sys; b = open(sys.argv[1], "rb").read(24); print(b[:8] == b"\x89PNG\r\n\x1a\n", int.from_bytes(b[16:20], "big"), int.from_bytes(b[20:24], "big"))')SH";

// The commands a technician would run, `shot` into `shotDir`; each answer as
// one "key=value" line.
std::string technicianSession(const std::string& as, const std::string& shotDir) {
    const std::string h = as + " env -i " + HELPER;
    return h + R"SH( move 100 30 >/tmp/shared/r 2>&1; echo "move=$(cat /tmp/shared/r)"
echo "pointer=$(as_cookie xdotool getmouselocation | cut -d' ' -f1,2)"
)SH" + h + R"SH( click 50 250 >/tmp/shared/r 2>&1; echo "click=$(cat /tmp/shared/r)"
sleep 0.2; echo "clicked=$(grep -c 'ButtonPress' /tmp/shared/clicks)"
)SH" + h + R"SH( move 100 30 >/dev/null 2>&1
)SH" + h + R"SH( type 'café' 中文 >/tmp/shared/r 2>&1; echo "type=$(cat /tmp/shared/r)"
echo "keepers=$(ps -eo uid=,comm= | awk '$2 == "velm-gui-helper" {print $1}' | sort -u | tr '\n' ' ')"
)SH" + h + R"SH( key return >/dev/null 2>&1
i=0; until [ -e /tmp/shared/out ] || [ $i -gt 500 ]; do sleep 0.02; i=$((i+1)); done
echo "field=$(cat /tmp/shared/out)"
echo "clipboard=$(as_cookie xclip -o -selection clipboard)"
)SH" + h + " shot " + shotDir + R"SH(/s.png >/tmp/shared/r 2>&1; echo "shot=$(cat /tmp/shared/r)"
echo "png=$()SH" + PNG_SIZE + " " + shotDir + "/s.png) $(stat -c %u " + shotDir + R"SH(/s.png)"
)SH";
}

// What the technician's commands did to the customer's session.
void expectDriven(std::map<std::string, std::string> got, const std::string& shotDir, const std::string& owner) {
    EXPECT_EQ(got["move"], "move ok: 100.0,30.0");
    EXPECT_EQ(got["pointer"], "x:100 y:30");
    EXPECT_EQ(got["click"], "click ok: left @ 50.0,250.0");
    EXPECT_EQ(got["clicked"], "1");
    EXPECT_EQ(got["type"], "type ok (paste): 7 chars");
    // What stays behind to serve the restored clipboard is the customer's, whoever ran the helper.
    EXPECT_EQ(got["keepers"], "1000 ");
    EXPECT_EQ(got["field"], "café 中文");
    EXPECT_EQ(got["clipboard"], "customer's text");
    EXPECT_EQ(got["shot"], "shot ok: " + shotDir + "/s.png");
    // Written with the caller's rights.
    EXPECT_EQ(got["png"], "True 640 480 " + owner);
}

class FromAnSshShell : public ::testing::Test {
protected:
    static std::unique_ptr<Sandbox> view(const std::map<std::string, std::string>& files) {
        auto box = sceneView(files);
        box->bind(BIN + "/velm-gui-helper", HELPER)
            .bind(BIN + "/screencapture", CAPTURE)
            .bind(BIN + "/velm_test_text_field", TEXT_FIELD);
        return box;
    }

    void SetUp() override {
        if (auto why = Sandbox::unavailableReason()) GTEST_SKIP() << *why;
#ifndef VELM_TEXT_FIELD_BUILT
        GTEST_SKIP() << "built without Qt Widgets: no text field to paste into";
#endif
    }
};

TEST_F(FromAnSshShell, TheCustomerDrivesTheirOwnSessionWithoutLogind) {
    const auto box = view({});
    const auto r = runScene(
        *box, customerDesktop() + technicianSession("setpriv --reuid=1000 --regid=1000 --clear-groups", "/tmp/shared"),
        "true");
    SCOPED_TRACE(r.out + r.err);
    expectDriven(keyValues(r.out), "/tmp/shared", "1000");
}

TEST_F(FromAnSshShell, NoSessionGivesOneLineAfterTheArgumentsAreChecked) {
    struct Case {
        std::map<std::string, std::string> files;
        std::string words;
        std::string err;
    };
    const std::vector<Case> cases = {
        {{}, "move 1", "move: need <x> <y>\n"},
        {{}, "shot", "shot: missing output path\n"},
        {{}, "move 1 2", "move: cannot open display: no graphical session on seat0\n"},
        {{}, "shot /tmp/s.png", "shot: cannot open display: no graphical session on seat0\n"},
        {{{LOGIND_SEAT, seatFile(std::nullopt, "3")}, {LOGIND_SESSION, sessionFile("x11", "online", "DISPLAY=:5\n")}},
         "key return",
         "key: cannot open display: no active graphical session on seat0\n"},
        {{}, "type hello", "type: cannot open display: no graphical session on seat0\n"},
    };
    for (const auto& c : cases) {
        const auto box = view(c.files);
        const auto r = runScene(*box, "", HELPER + " " + c.words);
        EXPECT_EQ(r.exitCode, 1) << c.words;
        EXPECT_EQ(r.out, "") << c.words;
        EXPECT_EQ(r.err, c.err) << c.words;
    }
}

}  // namespace
}  // namespace velm::test
