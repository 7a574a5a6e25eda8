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
cat >/tmp/abstract.py <<'PY'
import socket, sys
server = socket.socket(socket.AF_UNIX)
server.bind("\0" + sys.argv[1])
server.listen(16)
open("/tmp/abstract.ready", "w").close()
while True:
    peer, _ = server.accept()
    with open("/tmp/trips", "a") as log:
        log.write("connect @" + sys.argv[1] + "\n")
    peer.close()
PY
# abstract_listener UID NAME: UID listens on the abstract name NAME alone, and logs each connection.
abstract_listener() {
  setpriv --reuid="$1" --regid="$1" --clear-groups python3 /tmp/abstract.py "$2" &
  i=0; until [ -e /tmp/abstract.ready ] || [ $i -gt 500 ]; do sleep 0.01; i=$((i+1)); done
}
# nondumpable_process UID VAR=...: a process of UID with that environment whose /proc folder is root's.
nondumpable_process() {
  uid=$1; shift
  env -i "$@" setpriv --reuid="$uid" --regid="$uid" --clear-groups \
    python3 -c 'import ctypes, time; ctypes.CDLL(None).prctl(4, 0); open("/tmp/nondumpable", "w").close(); time.sleep(600)' &
  i=0; until [ -e /tmp/nondumpable ] || [ $i -gt 500 ]; do sleep 0.01; i=$((i+1)); done
}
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
    std::string sessionUid = CUSTOMER_UID;  // whose the logind session is
    std::string technician = TECHNICIAN;    // what is run, and what it shows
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
        files[SEAT0] = seatFile("3", "3", c.sessionUid);
        files[SESSION3] = sessionFile(c.type, "active", c.type == "x11" ? "DISPLAY=:5\n" : "", c.sessionUid);
    }
    auto box = sceneView(files);
    box->bind(BIN + "/screencapture", CAPTURE);
    const auto r =
        runScene(*box, "HELPER=" + HELPER + "\n" + BAIT + c.scene + "\ntripwire " + c.wires + "\n" + c.technician, "true");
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
             refused("users 1000 and 1001 both run display servers, and no logind says which is the customer: "
                     "name the display with DISPLAY or WAYLAND_DISPLAY",
                     false)},
        // The session's bus address would have sd-bus start a program of the customer's.
        Case{"BusAddressThatStartsAProgram", "x11",
             DISPLAY_5 + R"SH(
printf '#!/bin/sh\ntouch /tmp/ran\n' >/tmp/home/customer/x; chmod 755 /tmp/home/customer/x
session_process 1000 DISPLAY=:5 XAUTHORITY=/tmp/c5 XDG_SESSION_ID=3 DBUS_SESSION_BUS_ADDRESS=unixexec:path=/tmp/home/customer/x)SH",
             "open:/tmp/home/customer/x",
             [] {
                 auto e = refused("the session's bus address is not a local socket", true);
                 e["ran"] = "";
                 return e;
             }(),
             CUSTOMER_UID, TECHNICIAN + "echo \"ran=$(ls /tmp/ran 2>/dev/null)\"\n"},
        // No logind; the console's X server is root's, and another user listens only on an
        // abstract X name, which has no file and so no permission to check.
        Case{"AbstractXNameOfAnotherUserWithoutLogind", "",
             DISPLAY_5 + R"SH(
session_process 1000 DISPLAY=:5 XAUTHORITY=/tmp/c5
abstract_listener 1001 /tmp/.X11-unix/X42
for i in 1 2 3 4; do session_process 1001 DISPLAY=:42; done)SH",
             "open:/tmp/abstract.ready",
             refused("no graphical session on seat0, and only root or system accounts run display servers here: "
                     "name the display with DISPLAY or WAYLAND_DISPLAY",
                     false)},
        // Root's own session is the active one, and a process of another user, whose /proc
        // folder is root's, names that user's own display and cookie.
        Case{"RootsOwnSessionAndAnotherUsersHiddenProcess", "x11",
             R"SH(
cookie /tmp/c6 :6; user_xserver 1001 6 -auth /tmp/c6
nondumpable_process 1001 DISPLAY=:6 XAUTHORITY=/tmp/c6 XDG_SESSION_ID=3
echo "hidden=$(stat -c %u /proc/$!/environ)"
pointer6() { DISPLAY=:6 XAUTHORITY=/tmp/c6 xdotool getmouselocation | cut -d' ' -f1,2; }
before6=$(pointer6))SH",
             "open:/tmp/c6",
             [] {
                 auto e = refused("the active session on seat0 is root's: name the display with DISPLAY or "
                                  "WAYLAND_DISPLAY",
                                  false);
                 e["hidden"] = "0";
                 e["moved6"] = "no";
                 return e;
             }(),
             "0",
             TECHNICIAN + "echo \"moved6=$([ \"$before6\" = \"$(pointer6)\" ] && echo no || echo yes)\"\n"},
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

// The customer's session on :5 as the tests below use it: root's server, the
// customer's cookie, a runtime folder, and a clipboard the customer owns.
const std::string CUSTOMERS_DISPLAY_5 = DISPLAY_5 + R"SH(
mkdir -m 700 /tmp/rt; chown 1000:1000 /tmp/rt
session_process 1000 DISPLAY=:5 XAUTHORITY=/tmp/c5 XDG_RUNTIME_DIR=/tmp/rt XDG_SESSION_ID=3
printf "customer's text" | as_customer env DISPLAY=:5 XAUTHORITY=/tmp/c5 xclip -selection clipboard
mkdir -m 700 /tmp/rootonly/work
# The pid of root's customer child, once it runs.
child() { i=0; until pgrep -u 1000 -f -- '--as-customer' || [ $i -gt 500 ]; do sleep 0.01; i=$((i+1)); done; }
)SH";

std::unique_ptr<Sandbox> customersView() {
    auto box = sceneView({{SEAT0, seatFile("3", "3")}, {SESSION3, sessionFile("x11", "active", "DISPLAY=:5\n")}});
    box->bind(BIN + "/screencapture", CAPTURE);
    return box;
}

// Root runs the helper from a terminal, in a folder of its own, with a
// variable only root's environment holds. The processes that run as the
// customer (the command's child, and the keeper it leaves) have none of
// these, and the customer, who may read the child's memory, finds nothing
// of root's there.
TEST(RootsChild, HoldsNoTerminalFolderVariableOrMemoryOfRoots) {
    if (auto why = Sandbox::unavailableReason()) GTEST_SKIP() << *why;
    auto box = customersView();
    const auto r = runScene(*box, "HELPER=" + HELPER + "\n" + BAIT + CUSTOMERS_DISPLAY_5 + R"SH(
cat >/tmp/memory.py <<'PY'
import sys
pid, marker = int(sys.argv[1]), sys.argv[2].encode()
seen = found = 0
with open(f"/proc/{pid}/mem", "rb", 0) as mem:
    for line in open(f"/proc/{pid}/maps"):
        span, perms = line.split()[:2]
        if "r" not in perms:
            continue
        start, end = (int(x, 16) for x in span.split("-"))
        # Terabyte reservations (a sanitizer's shadow) hold nothing of anyone's.
        if end - start > 1 << 30:
            continue
        tail = b""
        while start < end:
            try:
                mem.seek(start)
                data = mem.read(min(end - start, 1 << 20))
            except OSError:
                break
            if not data:
                break
            seen += len(data)
            found |= marker in tail + data
            tail = data[-len(marker):]
            start += len(data)
print(("read, " if seen else "unread, ") + ("root's marker" if found else "clean"))
PY
# What a process shows of root's: a controlling terminal, its folder, root's variable.
shows() {
  echo "terminal $(awk '{print $7}' /proc/$1/stat), folder $(readlink /proc/$1/cwd), marker $(tr '\0' '\n' </proc/$1/environ | grep -c ^VELM_ROOT_MARKER=)"
}
script -qec "cd /tmp/rootonly/work && env -i VELM_ROOT_MARKER=rootsecret-4f1c $HELPER type hello >/tmp/r 2>&1" /dev/null >/dev/null &
root=$!
pid=$(child)
echo "child=$(shows $pid)"
echo "memory=$(as_customer python3 /tmp/memory.py $pid rootsecret-4f1c)"
wait $root
echo "type=$(cat /tmp/r)"
echo "keeper=$(shows $(pgrep -u 1000 -x velm-gui-helper))"
echo "clipboard=$(DISPLAY=:5 XAUTHORITY=/tmp/c5 xclip -o -selection clipboard)"
)SH",
                            "true");
    auto got = keyValues(r.out);
    SCOPED_TRACE(r.out + r.err);
    EXPECT_EQ(got["child"], "terminal 0, folder /, marker 0");
    EXPECT_EQ(got["memory"], "read, clean");
    EXPECT_EQ(got["type"], "type: no application pasted the text");
    EXPECT_EQ(got["keeper"], "terminal 0, folder /, marker 0");
    EXPECT_EQ(got["clipboard"], "customer's text");
}

// How root ends when the answer cannot be written, or when the customer
// ends the child with a signal of their choosing.
TEST(RootsChild, EndsRootOnlyWithOneLine) {
    if (auto why = Sandbox::unavailableReason()) GTEST_SKIP() << *why;
    auto box = customersView();
    const auto r = runScene(*box, "HELPER=" + HELPER + "\n" + BAIT + CUSTOMERS_DISPLAY_5 + R"SH(
env -i $HELPER move 100 30 >&- 2>/tmp/r; echo "closed=$? $(cat /tmp/r)"
# Signals that dump core: the child's crash, and one no sanitizer in the child turns into an exit.
for sig in SEGV QUIT; do
  (cd /tmp/rootonly/work && ulimit -c unlimited && env -i $HELPER type hello >/tmp/r 2>&1; echo $? >/tmp/status) &
  root=$!
  as_customer kill -$sig $(child)
  wait $root
  echo "$sig=$(cat /tmp/status) $(cat /tmp/r)"
  i=0; while pgrep -u 1000 -f -- '--as-customer' >/dev/null && [ $i -lt 300 ]; do sleep 0.01; i=$((i+1)); done
done
echo "cores=$(ls -A /tmp/rootonly/work | wc -l)"
)SH",
                            "true");
    auto got = keyValues(r.out);
    SCOPED_TRACE(r.out + r.err);
    EXPECT_EQ(got["closed"], "1 cannot write the result: Bad file descriptor");
    EXPECT_EQ(got["QUIT"], "1 type: ended by SIGQUIT");
#if defined(__SANITIZE_ADDRESS__)
    // The sanitizer in the child reports the crash and exits: root relays its
    // last line ("==PID==ABORTING"). A signal that comes before the sanitizer
    // is set up ends the child as it would end any program.
    const std::string& segv = got["SEGV"];
    EXPECT_TRUE((segv.rfind("1 ==", 0) == 0 && segv.ends_with("==ABORTING")) || segv == "1 type: ended by SIGSEGV")
        << segv;
#else
    EXPECT_EQ(got["SEGV"], "1 type: ended by SIGSEGV");
#endif
    EXPECT_EQ(got["cores"], "0");
}

// The customer writes into their child's answer streams (pidfd_getfd on
// their own process) before it answers: root answers only a line in the
// command's form, made plain (no C0 or C1 control, no malformed UTF-8, one
// line, at most 4 KiB of it), on failure the child's own last line, and for
// a signal that ended the child one line too, unless root got it itself.
TEST(RootsChild, AnswersOnlyPlainLinesInTheCommandsForm) {
    if (auto why = Sandbox::unavailableReason()) GTEST_SKIP() << *why;
    auto box = customersView();
    const auto r = runScene(*box, "HELPER=" + HELPER + "\n" + BAIT + CUSTOMERS_DISPLAY_5 + R"SH(
cat >/tmp/inject.py <<'PY'
import ctypes, os, sys
pid, fd, data = int(sys.argv[1]), int(sys.argv[2]), eval(sys.argv[3])
libc = ctypes.CDLL(None, use_errno=True)
os.write(libc.syscall(438, os.pidfd_open(pid), fd, 0), data)
PY
# relayed FD BYTES: root's move, whose child gets BYTES (a Python expression) on FD first.
# (printf, not echo: dash's echo would turn the answer's escapes back into controls)
relayed() {
  pkill -STOP -x Xvfb
  env -i $HELPER move 100 30 >/tmp/r 2>&1 &
  root=$!
  as_customer python3 /tmp/inject.py $(child) $1 "$2"
  pkill -CONT -x Xvfb
  wait $root
  printf '%s %s\n' $? "$(cat /tmp/r)"
}
printf '%s\n' "controls=$(relayed 1 "b'move ok: 1.0,2.0 \x9b\xff\xc2\x9b\x1b[2J\n'")"
printf '%s\n' "form=$(relayed 1 "b'\x9b[31mmove done\n'")"
printf '%s\n' "lines=$(relayed 1 "b'move ok: 5.0,5.0\rX\nmove ok: 6.0,6.0\n'")"
printf '%s\n' "long=$(relayed 1 "b'move ok: ' + b'A' * 5000 + b'\n'")"
# Stop signals the customer sends to the child before it has the desktop,
# which end it by the signal: root got none of them, and says so.
for sig in INT TERM HUP; do
  pkill -STOP -x Xvfb
  env -i $HELPER move 100 30 >/tmp/r 2>&1 &
  root=$!
  as_customer kill -$sig $(child)
  wait $root
  echo "$sig=$? $(cat /tmp/r)"
  pkill -CONT -x Xvfb
done
# A failure: the child's own line comes last, after what a library said.
pkill -STOP -x Xvfb
env -i $HELPER move 100 30 >/tmp/r 2>&1 &
root=$!
as_customer python3 /tmp/inject.py $(child) 2 "b'noise \x9b\n'"
pkill -KILL -x Xvfb
wait $root
echo "failed=$? $(cat /tmp/r)"
)SH",
                            "true");
    auto got = keyValues(r.out);
    SCOPED_TRACE(r.out + r.err);
    const std::string REPLACEMENT = "\xef\xbf\xbd";  // U+FFFD
    EXPECT_EQ(got["controls"], "0 move ok: 1.0,2.0 " + REPLACEMENT + REPLACEMENT + "\\u009b\\x1b[2J");
    EXPECT_EQ(got["form"], "1 move: ended without an answer");
    EXPECT_EQ(got["lines"], "0 move ok: 5.0,5.0\\rX");
    EXPECT_EQ(got["long"], "0 move ok: " + std::string(4096 - 9, 'A'));
    for (const char* sig : {"INT", "TERM", "HUP"}) EXPECT_EQ(got[sig], "1 move: ended by SIG" + std::string(sig));
    EXPECT_EQ(got["failed"].rfind("1 move: ", 0), 0u) << got["failed"];
    EXPECT_EQ(got["failed"].find("noise"), std::string::npos) << got["failed"];
}

// Root acting on its own display, named: the typed words are in no process's
// command line afterwards, neither root's nor that of the keeper it leaves.
TEST(RootsOwnDisplay, LeavesTheTypedWordsInNoCommandLine) {
    if (auto why = Sandbox::unavailableReason()) GTEST_SKIP() << *why;
    // No logind: the display root names is its own, and root stays root.
    auto box = sceneView({});
    const auto r = runScene(*box, "HELPER=" + HELPER + "\n" + DISPLAY_5 + R"SH(
printf "root's text" | env DISPLAY=:5 XAUTHORITY=/tmp/c5 xclip -selection clipboard
# The secret is put together here, so that only the helper's words hold it whole.
secret=S3cret; secret="$secret-Passw0rd"; printf '%s' "$secret" >/tmp/secret
env -i DISPLAY=:5 XAUTHORITY=/tmp/c5 $HELPER type "$secret" >/tmp/r 2>&1; echo "type=$(cat /tmp/r)"
echo "keepers=$(pgrep -u 0 -x velm-gui-helper | wc -l)"
echo "cmdlines=$(grep -l -a -F -f /tmp/secret /proc/[0-9]*/cmdline 2>/dev/null | wc -l)"
echo "clipboard=$(DISPLAY=:5 XAUTHORITY=/tmp/c5 xclip -o -selection clipboard)"
)SH",
                            "true");
    auto got = keyValues(r.out);
    SCOPED_TRACE(r.out + r.err);
    EXPECT_EQ(got["type"], "type: no application pasted the text");
    EXPECT_EQ(got["keepers"], "1");
    EXPECT_EQ(got["cmdlines"], "0");
    EXPECT_EQ(got["clipboard"], "root's text");
}

// Root writes the picture where the technician said, with the technician's
// rights, and nowhere another user could send it.
TEST(RootsShot, GoesOnlyWhereNoOtherUserCanSendIt) {
    if (auto why = Sandbox::unavailableReason()) GTEST_SKIP() << *why;
    auto box = customersView();
    const auto r = runScene(*box, "HELPER=" + HELPER + "\n" + BAIT + CUSTOMERS_DISPLAY_5 + R"SH(
as_customer mkdir /tmp/home/customer/pics
env -i $HELPER shot /tmp/home/customer/pics/s.png >/tmp/r 2>&1; echo "customers=$(cat /tmp/r)"
as_customer ln -s /tmp/rootdir /tmp/shared/pics
tripwire create:/tmp/rootdir
env -i $HELPER shot /tmp/shared/pics/s.png >/tmp/r 2>&1; echo "linked=$(cat /tmp/r)"
echo "trips=$(trips)"
# Under sudo, the picture is the sudo user's, and goes only where that user may write.
env -i SUDO_UID=1001 SUDO_GID=1001 $HELPER shot /tmp/shared/s.png >/tmp/r 2>&1
echo "sudo=$(cat /tmp/r); $(stat -c '%u %g %a' /tmp/shared/s.png)"
env -i SUDO_UID=1001 SUDO_GID=1001 $HELPER shot /tmp/rootonly/s.png >/tmp/r 2>&1; echo "sudo_rootonly=$(cat /tmp/r)"
)SH",
                            "true");
    auto got = keyValues(r.out);
    SCOPED_TRACE(r.out + r.err);
    EXPECT_EQ(got["customers"], "shot: screencapture exited 1 (cannot write /tmp/home/customer/pics/s.png: "
                                   "another user may change the folder customer)");
    EXPECT_EQ(got["linked"], "shot: screencapture exited 1 (cannot write /tmp/shared/pics/s.png: "
                                "the link pics is another user's)");
    EXPECT_EQ(got["trips"], "");
    EXPECT_EQ(got["sudo"], "shot ok: /tmp/shared/s.png; 1001 1001 600");
    EXPECT_EQ(got["sudo_rootonly"],
              "shot: screencapture exited 1 (cannot write /tmp/rootonly/s.png: Permission denied)");
}

// The customer writes into the pipe that carries the picture to root (the
// child is theirs, so they may take a copy of its end): a header of the largest size
// allowed, then well-formed chunks without end; or half a picture, and the
// child killed. Root takes the first up to the size its header allows, holding
// none of it in memory, and nothing of either is left in the folder.
TEST(RootsShot, TakesNoMoreThanAWholePictureOfItsSize) {
    if (auto why = Sandbox::unavailableReason()) GTEST_SKIP() << *why;
    auto box = customersView();
    const auto r = runScene(*box, "HELPER=" + HELPER + "\n" + BAIT + CUSTOMERS_DISPLAY_5 + R"SH(
cat >/tmp/stream.py <<'PY'
import ctypes, os, struct, sys, zlib
pid, mode = int(sys.argv[1]), sys.argv[2]
# The child's own end of the pipe, taken as its owner may (pidfd_getfd).
libc = ctypes.CDLL(None, use_errno=True)
out = libc.syscall(438, os.pidfd_open(pid), 1, 0)
def chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
# 16384 x 16384, 8-bit RGBA: the most a picture may be.
head = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", 16384, 16384, 8, 6, 0, 0, 0))
idat = chunk(b"IDAT", bytes(1 << 20))
def peak():
    for line in open(f"/proc/{root}/status"):
        if line.startswith("VmHWM:"):
            return int(line.split()[1])
root = int(sys.argv[3])
sent, first = 0, None
try:
    with open(out, "wb", 0) as pipe:
        pipe.write(head)
        while True:
            pipe.write(idat)
            sent += 1
            if sent == 8:
                first = peak()
            if mode == "half" and sent == 16:
                break
except BrokenPipeError:
    pass
if mode == "half":
    os.kill(pid, 9)
else:
    print(f"MiB={sent} grew={peak() - first}")
PY
mkdir -m 700 /tmp/pictures
pkill -STOP -x Xvfb
for mode in endless half; do
  env -i $HELPER shot /tmp/pictures/$mode.png >/tmp/r 2>&1 &
  helper=$!
  pid=$(child)
  root=$(pgrep -u 0 -x screencapture)
  echo "stream_$mode=$(as_customer python3 /tmp/stream.py $pid $mode $root)"
  wait $helper
  echo "$mode=$(cat /tmp/r)"
done
env -i $HELPER shot /tmp/pictures/killed.png >/dev/null 2>&1 &
helper=$!
child >/dev/null
pkill -KILL -u 0 -x screencapture
wait $helper
pkill -CONT -x Xvfb
echo "left=$(ls -A /tmp/pictures)"
)SH",
                            "true");
    auto got = keyValues(r.out);
    SCOPED_TRACE(r.out + r.err);
    EXPECT_EQ(got["endless"], "shot: screencapture exited 1 (cannot write /tmp/pictures/endless.png: "
                              "the picture is larger than its size allows)");
    // Refused once past its bound (1 GiB of rows and zlib's margin for data
    // it cannot shrink, about 1.15 GiB), not before.
    const std::string stream = got["stream_endless"];
    ASSERT_EQ(stream.rfind("MiB=", 0), 0u) << stream;
    const int mib = std::stoi(stream.substr(4));
    EXPECT_GE(mib, 1024);
    EXPECT_LE(mib, 1200);
    // Root's memory did not grow with what passed through it.
    const int grew = std::stoi(stream.substr(stream.find("grew=") + 5));
    EXPECT_LT(grew, 4096) << "KiB";
    EXPECT_EQ(got["half"], "shot: screencapture exited 1 (cannot capture the screen: the capture as the session's "
                           "user ended by SIGKILL)");
    EXPECT_EQ(got["left"], "");
}

// An args file is read with the caller's rights, never through a link.
TEST(RootsArgsFile, IsReadAsTheCallerWouldReadIt) {
    if (auto why = Sandbox::unavailableReason()) GTEST_SKIP() << *why;
    auto box = customersView();
    const auto r = runScene(*box, "HELPER=" + HELPER + "\n" + BAIT + CUSTOMERS_DISPLAY_5 + R"SH(
printf 'move\n1\n2\n' >/tmp/rootonly/args; chmod 600 /tmp/rootonly/args
as_customer ln -s /tmp/rootonly/args /tmp/shared/args
env -i $HELPER --args-file /tmp/shared/args >/tmp/r 2>&1; echo "linked=$(cat /tmp/r)"
env -i SUDO_UID=1001 SUDO_GID=1001 $HELPER --args-file /tmp/rootonly/args >/tmp/r 2>&1; echo "sudo=$(cat /tmp/r)"
env -i $HELPER --args-file /tmp/rootonly/args >/tmp/r 2>&1; echo "root=$(cat /tmp/r)"
)SH",
                            "true");
    auto got = keyValues(r.out);
    SCOPED_TRACE(r.out + r.err);
    EXPECT_EQ(got["linked"], "cannot read args-file: /tmp/shared/args");
    EXPECT_EQ(got["sudo"], "cannot read args-file: /tmp/rootonly/args");
    EXPECT_EQ(got["root"], "move ok: 1.0,2.0");
}

}  // namespace
}  // namespace velm::test
