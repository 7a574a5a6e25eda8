// The helper run as root from an empty environment against a customer whose
// session names root's things: cookies, folders and sockets only root can
// reach. Tripwires (inotify on the bait, a listener on the root-only socket)
// show whether root opened, read, created or connected to any of it; the
// command either acts on the customer's session or answers with one line.
#include <gtest/gtest.h>

#include "scene.h"

namespace velm::test {
namespace {

const std::string BIN = binDir();
// The helper runs from the build; the capture program where the helper runs it.
const std::string HELPER = BIN + "/velm-gui-helper";
const std::string CAPTURE = "/usr/sbin/screencapture";
const std::string SEAT0 = "/run/systemd/seats/seat0";
const std::string SESSION3 = "/run/systemd/sessions/3";

// Bait and tripwires, after the scene's own functions:
//   /tmp/rootonly                 a folder only root may enter, /tmp/rootdir one only root may write to
//   tripwire KIND:PATH...         logs to /tmp/trips each open, read or create (KIND) at PATH from now on
//   root_socket PATH              a root-only socket that logs each connection to /tmp/trips
//   trips                         what the tripwires saw, once they have seen everything before the call
const std::string BAIT = R"SH(
mkdir -m 700 /tmp/rootonly; mkdir -m 755 /tmp/rootdir; mkdir -m 1777 /tmp/shared
cat >/tmp/tripwire.py <<'PY'
import ctypes, os, struct, sys
libc = ctypes.CDLL(None, use_errno=True)
masks = {"open": 0x20 | 0x1, "read": 0x1, "create": 0x100}
fd = libc.inotify_init()
watched = {}
for spec in sys.argv[1:] + ["open:/tmp/marker"]:
    kind, path = spec.split(":", 1)
    watched[libc.inotify_add_watch(fd, path.encode(), masks[kind])] = path
log = open("/tmp/trips", "a", buffering=1)
log.write("armed\n")
while True:
    data, i = os.read(fd, 65536), 0
    while i < len(data):
        wd, mask, _, size = struct.unpack_from("iIII", data, i)
        name = data[i + 16:i + 16 + size].rstrip(b"\0").decode()
        i += 16 + size
        what = "create" if mask & 0x100 else "read" if mask & 0x1 else "open"
        log.write(what + " " + watched[wd] + ("/" + name if name else "") + "\n")
PY
cat >/tmp/root_socket.py <<'PY'
import os, socket, sys
server = socket.socket(socket.AF_UNIX)
server.bind(sys.argv[1])
os.chmod(sys.argv[1], 0o600)
server.listen(16)
open(sys.argv[1] + ".ready", "w").close()
while True:
    peer, _ = server.accept()
    first = peer.recv(1)
    with open("/tmp/trips", "a") as log:
        log.write(("marker " if first == b"M" else "connect ") + sys.argv[1] + "\n")
    peer.close()
PY
touch /tmp/marker
tripwire() {
  python3 /tmp/tripwire.py "$@" &
  i=0; until grep -q armed /tmp/trips 2>/dev/null || [ $i -gt 500 ]; do sleep 0.01; i=$((i+1)); done
}
root_socket() {
  python3 /tmp/root_socket.py "$1" &
  i=0; until [ -e "$1.ready" ] || [ $i -gt 500 ]; do sleep 0.01; i=$((i+1)); done
  ROOT_SOCKET=$1
}
trips() {
  cat /tmp/marker >/dev/null
  [ -n "$ROOT_SOCKET" ] && python3 -c 'import socket, sys; s = socket.socket(socket.AF_UNIX); s.connect(sys.argv[1]); s.send(b"M")' "$ROOT_SOCKET"
  i=0; until { grep -q "open /tmp/marker" /tmp/trips && { [ -z "$ROOT_SOCKET" ] || grep -q "^marker" /tmp/trips; }; } || [ $i -gt 500 ]; do sleep 0.01; i=$((i+1)); done
  grep -v -e armed -e /tmp/marker -e '^marker' /tmp/trips | tr '\n' ';'
}
as_customer() { setpriv --reuid=1000 --regid=1000 --clear-groups "$@"; }
)SH";

// The customer's X display :5, as a display manager leaves it: root's server,
// whose cookie file the customer can read.
const std::string DISPLAY_5 = R"SH(
cookie /tmp/c5 :5; xserver 5 -auth /tmp/c5
)SH";

// What the technician runs, each answer as one "key=value" line.
const std::string TECHNICIAN = R"SH(
mkdir -m 700 /tmp/pictures
env -i "$HELPER" move 100 30 >/tmp/r 2>&1; echo "move=$(cat /tmp/r)"
echo "pointer=$(DISPLAY=:5 XAUTHORITY=/tmp/c5 xdotool getmouselocation 2>/dev/null | cut -d' ' -f1,2)"
env -i "$HELPER" shot /tmp/pictures/s.png >/tmp/r 2>&1; echo "shot=$(cat /tmp/r)"
echo "picture=$(stat -c '%u %a' /tmp/pictures/s.png 2>/dev/null)"
echo "trips=$(trips)"
)SH";

const std::map<std::string, std::string> ACTED = {{"move", "move ok: 100.0,30.0"},
                                                  {"pointer", "x:100 y:30"},
                                                  {"shot", "shot ok: /tmp/pictures/s.png"},
                                                  {"picture", "0 600"},
                                                  {"trips", ""}};

// Refused for `why`: by the helper itself, or, for `shot`, when only the
// customer's own look at the session finds it, by the capture program.
std::map<std::string, std::string> refused(const std::string& why, bool whoIsKnown) {
    return {{"move", "move: cannot open display: " + why},
            {"shot", whoIsKnown ? "shot: screencapture exited 1 (cannot open display: " + why + ")"
                                : "shot: cannot open display: " + why},
            {"picture", ""},
            {"trips", ""}};
}

struct Case {
    const char* name;
    std::string type;   // of the logind session; "" for no logind
    std::string scene;  // after the bait, before the tripwires
    std::string wires;  // the tripwires' arguments
    std::map<std::string, std::string> expected;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class HostileSession : public ::testing::TestWithParam<Case> {
protected:
    void SetUp() override {
        if (auto why = Sandbox::unavailableReason()) GTEST_SKIP() << *why;
    }
};

TEST_P(HostileSession, RootTouchesNothingTheCustomerCouldNot) {
    const Case& c = GetParam();
    std::map<std::string, std::string> files;
    if (!c.type.empty()) {
        files[SEAT0] = seatFile("3", "3");
        files[SESSION3] = sessionFile(c.type, "active", c.type == "x11" ? "DISPLAY=:5\n" : "");
    }
    auto box = sceneView(files);
    box->bind(BIN + "/screencapture", CAPTURE);
    const auto r = runScene(*box, "HELPER=" + HELPER + "\n" + BAIT + c.scene + "\ntripwire " + c.wires + "\n" + TECHNICIAN, "true");
    const auto got = keyValues(r.out);
    for (const auto& [key, value] : c.expected)
        EXPECT_EQ(got.count(key) ? got.at(key) : "(none)", value) << key << "\n" << r.out << r.err;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HostileSession,
    ::testing::Values(
        // The session's XAUTHORITY leads to a copy of the display's cookie only root may read.
        Case{"CookieLinkedToARootOnlyCopy", "x11",
             DISPLAY_5 + R"SH(
cp /tmp/c5 /tmp/rootonly/c5; chmod 600 /tmp/rootonly/c5
ln -s /tmp/rootonly/c5 /tmp/home/customer/cookie
session_process 1000 DISPLAY=:5 XAUTHORITY=/tmp/home/customer/cookie XDG_SESSION_ID=3)SH",
             "open:/tmp/rootonly/c5", ACTED},
        Case{"CookieNamingARootOnlyFile", "x11",
             DISPLAY_5 + R"SH(
echo 'root:$6$secret' >/tmp/rootonly/shadow; chmod 600 /tmp/rootonly/shadow
session_process 1000 DISPLAY=:5 XAUTHORITY=/tmp/rootonly/shadow XDG_SESSION_ID=3)SH",
             "open:/tmp/rootonly/shadow", ACTED},
        // A sparse terabyte: looked at, never read.
        Case{"HugeCookieFile", "x11",
             DISPLAY_5 + R"SH(
as_customer truncate -s 1T /tmp/home/customer/huge
session_process 1000 DISPLAY=:5 XAUTHORITY=/tmp/home/customer/huge XDG_SESSION_ID=3)SH",
             "read:/tmp/home/customer/huge", ACTED},
        Case{"GdmFolderLinkedToARootOnlyOne", "x11",
             DISPLAY_5 + R"SH(
mkdir -m 700 /tmp/rootonly/gdm; cp /tmp/c5 /tmp/rootonly/gdm/Xauthority
mkdir -m 700 /tmp/rt; ln -s /tmp/rootonly/gdm /tmp/rt/gdm; chown -h 1000:1000 /tmp/rt /tmp/rt/gdm
session_process 1000 DISPLAY=:5 XDG_RUNTIME_DIR=/tmp/rt XDG_SESSION_ID=3)SH",
             "open:/tmp/rootonly/gdm/Xauthority", ACTED},
        // The display's lock file, planted by the customer, names root's server and its root-only cookie.
        Case{"XLockNamingARootServersCookie", "x11",
             R"SH(
cookie /tmp/rootonly/c5 :5; chmod 600 /tmp/rootonly/c5; xserver 5 -auth /tmp/rootonly/c5 -nolock
echo "     $!" | as_customer tee /tmp/.X5-lock >/dev/null
cp /tmp/rootonly/c5 /tmp/c5; chmod 644 /tmp/c5
session_process 1000 DISPLAY=:5 XAUTHORITY=/tmp/home/customer/none XDG_SESSION_ID=3
echo "lock=$(stat -c %u /tmp/.X5-lock)")SH",
             "open:/tmp/rootonly/c5",
             // The customer's one cookie is root's: the display does not open for them.
             {{"lock", "1000"},
              {"move", "move: cannot open display: X display :5 refuses every X authority found"},
              {"trips", ""}}},
        Case{"RuntimeFolderThatIsRoots", "x11",
             DISPLAY_5 + "\nsession_process 1000 DISPLAY=:5 XAUTHORITY=/tmp/c5 XDG_RUNTIME_DIR=/tmp/rootdir "
                         "XDG_SESSION_ID=3",
             "create:/tmp/rootdir", ACTED},
        Case{"RuntimeFolderLinkedToRoots", "x11",
             DISPLAY_5 + R"SH(
as_customer ln -s /tmp/rootdir /tmp/home/customer/rt
session_process 1000 DISPLAY=:5 XAUTHORITY=/tmp/c5 XDG_RUNTIME_DIR=/tmp/home/customer/rt XDG_SESSION_ID=3)SH",
             "create:/tmp/rootdir", ACTED},
        // The compositor socket the session names is a root-only one.
        Case{"WaylandDisplayNamingARootOnlySocket", "wayland",
             R"SH(
root_socket /tmp/rootonly/rootd.sock
mkdir -m 700 /tmp/rt; chown 1000:1000 /tmp/rt
session_process 1000 WAYLAND_DISPLAY=/tmp/rootonly/rootd.sock XDG_RUNTIME_DIR=/tmp/rt XDG_SESSION_ID=3)SH",
             "open:/tmp/marker",
             refused("the compositor at /tmp/rootonly/rootd.sock does not answer", true)},
        // No logind, and two users with displays: nobody's is taken.
        Case{"TwoUsersWithDisplaysAndNoLogind", "",
             R"SH(
cookie /tmp/c5 :5; user_xserver 1000 5 -auth /tmp/c5
session_process 1000 DISPLAY=:5 XAUTHORITY=/tmp/c5
cookie /tmp/c6 :6; user_xserver 1001 6 -auth /tmp/c6
for i in 1 2 3 4 5 6 7 8; do session_process 1001 DISPLAY=:6 XAUTHORITY=/tmp/c6; done)SH",
             "open:/tmp/c6",
             refused("users 1000 and 1001 both run display servers, and no logind says which is the customer", false)},
        // Another user holds the lock file a shared folder would have had: the customer's is elsewhere.
        Case{"LockPlantedByAnotherUser", "x11",
             DISPLAY_5 + R"SH(
touch /tmp/velm-gui-helper.x11-:5.lock; chown 1001 /tmp/velm-gui-helper.x11-:5.lock
setpriv --reuid=1001 --regid=1001 --clear-groups flock /tmp/velm-gui-helper.x11-:5.lock sleep 600 &
session_process 1000 DISPLAY=:5 XAUTHORITY=/tmp/c5 XDG_SESSION_ID=3)SH",
             "open:/tmp/velm-gui-helper.x11-:5.lock", ACTED}),
    [](const ::testing::TestParamInfo<Case>& p) { return std::string(p.param.name); });

// Root's run is the customer's before it waits for the display's turn, takes
// the same lock as the customer's own runs, and a stop signal ends its wait.
TEST(HostileSessionLock, RootWaitsForTheCustomersOwnRunAsTheCustomer) {
    if (auto why = Sandbox::unavailableReason()) GTEST_SKIP() << *why;
    auto box = sceneView({{SEAT0, seatFile("3", "3")}, {SESSION3, sessionFile("x11", "active", "DISPLAY=:5\n")}});
    const auto r = runScene(*box, "HELPER=" + HELPER + "\n" + BAIT + DISPLAY_5 + R"SH(
mkdir -m 700 /tmp/rt; chown 1000:1000 /tmp/rt
session_process 1000 DISPLAY=:5 XAUTHORITY=/tmp/c5 XDG_RUNTIME_DIR=/tmp/rt XDG_SESSION_ID=3
lock=/tmp/rt/velm-gui-helper.x11-:5.lock
env -i "$HELPER" move 10 10 >/dev/null 2>&1
echo "lock=$(stat -c '%U %a' $lock)"
# The customer's own run holds the display's turn.
as_customer flock $lock sleep 600 &
held=":$(stat -c %i $lock) 0 EOF"
i=0; until grep -q -- "FLOCK.*$held" /proc/locks || [ $i -gt 500 ]; do sleep 0.01; i=$((i+1)); done
env -i "$HELPER" move 100 30 >/tmp/r 2>&1 &
relay=$!
i=0; until grep -q -- "-> FLOCK.*$held" /proc/locks || [ $i -gt 1000 ]; do sleep 0.01; i=$((i+1)); done
echo "waiting=$(ps -o uid= --ppid $relay | tr -d ' ') under $(ps -o uid= -p $relay | tr -d ' ')"
kill -TERM $relay; wait $relay; echo "status=$?"
echo "move=$(cat /tmp/r)"
echo "pointer=$(DISPLAY=:5 XAUTHORITY=/tmp/c5 xdotool getmouselocation 2>/dev/null | cut -d' ' -f1,2)"
)SH",
                            "true");
    auto got = keyValues(r.out);
    SCOPED_TRACE(r.out + r.err);
    EXPECT_EQ(got["waiting"], "1000 under 0");
    EXPECT_EQ(got["lock"], "customer 600");
    EXPECT_EQ(got["status"], "1");
    EXPECT_EQ(got["move"], "move: interrupted by SIGTERM");
    EXPECT_EQ(got["pointer"], "x:10 y:10");
}

}  // namespace
}  // namespace velm::test
