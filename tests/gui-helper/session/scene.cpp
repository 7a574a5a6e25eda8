/*
 * Stages desktop-session tests: a shell prelude of helper functions, logind-style seat and session
 * file text, and a sandbox view holding passwd, group and the /run folders. runScene joins the
 * prelude, a test's scene lines and a command into one sh -c script run inside that view, and
 * keyValues parses key=value text into a map.
 */
#include "scene.h"

#include <sstream>

namespace velm::test {

// Each wait loop gives up silently after about 500 tries, roughly 10 s at 0.02 s or 5 s at 0.01 s.
// session_process watches /proc ownership because setpriv switches uid only after the fork.
std::string scenePrelude() {
    return R"SH(
# /tmp open to every user, as on a real system.
chmod 1777 /tmp
mkdir -p /tmp/.X11-unix /tmp/home/customer && chmod 1777 /tmp/.X11-unix
chown 1000:1000 /tmp/home/customer
cookie() {
  xauth -q -f "$1" add "$2" . "$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')" && chmod 644 "$1"
}
xserver() {
  n=$1; shift
  auth=/dev/null; [ "$1" = -auth ] && auth=$2
  Xvfb ":$n" -nolisten tcp -noreset "$@" >/dev/null 2>&1 &
  # Until it answers with its cookie: it reads the file after it starts listening.
  i=0; until XAUTHORITY=$auth xdpyinfo -display ":$n" >/dev/null 2>&1 || [ $i -gt 500 ]; do sleep 0.02; i=$((i+1)); done
}
user_xserver() {
  uid=$1; n=$2; shift 2
  auth=/dev/null; [ "$1" = -auth ] && auth=$2
  setpriv --reuid="$uid" --regid="$uid" --clear-groups Xvfb ":$n" -nolisten tcp -noreset "$@" >/dev/null 2>&1 &
  i=0; until XAUTHORITY=$auth xdpyinfo -display ":$n" >/dev/null 2>&1 || [ $i -gt 500 ]; do sleep 0.02; i=$((i+1)); done
}
session_process() {
  uid=$1; shift
  env -i "$@" setpriv --reuid="$uid" --regid="$uid" --clear-groups sleep 600 &
  i=0; until [ "$(stat -c %u /proc/$! 2>/dev/null)" = "$uid" ] || [ $i -gt 500 ]; do sleep 0.01; i=$((i+1)); done
}
compositor() {
  rt=${1:-/tmp/rt}
  mkdir -p "$rt" && chown 1000:1000 "$rt" && chmod 700 "$rt"
  env -i XDG_RUNTIME_DIR="$rt" WLR_BACKENDS=headless WLR_LIBINPUT_NO_DEVICES=1 WLR_RENDERER=pixman \
    setpriv --reuid=1000 --regid=1000 --clear-groups sway -c /dev/null >/dev/null 2>&1 &
  i=0; until [ -S "$rt/wayland-1" ] || [ $i -gt 500 ]; do sleep 0.02; i=$((i+1)); done
}
stale_socket() { python3 -c 'import socket, sys; socket.socket(socket.AF_UNIX).bind(sys.argv[1])' "$1"; }
)SH";
}

std::string seatFile(const std::optional<std::string>& active, const std::string& sessions, const std::string& uid) {
    std::string text = "IS_SEAT0=1\nCAN_MULTI_SESSION=1\nCAN_TTY=1\nCAN_GRAPHICAL=1\n";
    // ACTIVE_UID is written only with ACTIVE. For example, seatFile("c2", "c1 c2") gives
    // ACTIVE=c2, ACTIVE_UID=1000, SESSIONS=c1 c2, UIDS=1000.
    if (active) text += "ACTIVE=" + *active + "\nACTIVE_UID=" + uid + "\n";
    return text + "SESSIONS=" + sessions + "\nUIDS=" + uid + "\n";
}

std::string sessionFile(const std::string& type, const std::string& state, const std::string& extra,
                        const std::string& uid) {
    // USER is root only for uid "0", ACTIVE is 1 only for the exact state "active", and extra is
    // appended verbatim after LEADER=1.
    return "UID=" + uid + "\nUSER=" + (uid == "0" ? "root" : "customer") + "\nACTIVE=" + std::string(state == "active" ? "1" : "0") + "\nIS_DISPLAY=1\nSTATE=" +
           state + "\nREMOTE=0\nTYPE=" + type + "\nORIGINAL_TYPE=" + type +
           "\nCLASS=user\nSEAT=seat0\nVTNR=2\nSERVICE=lightdm\nLEADER=1\n" + extra;
}

std::unique_ptr<Sandbox> sceneView(const std::map<std::string, std::string>& files, bool runtimeFolder) {
    auto box = std::make_unique<Sandbox>();
    box->put("/etc/passwd",
             "root:x:0:0:root:/root:/bin/sh\ncustomer:x:1000:1000::" + std::string(CUSTOMER_HOME) + ":/bin/sh\n");
    box->put("/etc/group", "root:x:0:\ncustomer:x:1000:\nscanner:x:1500:customer\n");
    // Made first, so they are open to everyone as on a real system.
    for (const char* dir : {"/run", "/run/systemd", "/run/systemd/seats", "/run/systemd/sessions"}) box->makeDir(dir);
    for (const auto& [path, content] : files) box->put(path, content);
    // Only CUSTOMER_RUNTIME is owned by uid 1000, with mode 0700, while /run/user above it is made
    // like the other folders.
    if (runtimeFolder) box->makeDir("/run/user").ownedDir(CUSTOMER_RUNTIME, 1000, 0700);
    return box;
}

Captured runScene(const Sandbox& box, const std::string& scene, const std::string& command) {
    Launch launch;
    // The prelude comes first so scene lines can call its functions. exec env -i replaces the
    // shell with the command and gives it no inherited environment, so nothing the scene set
    // reaches it.
    launch.argv = {"/bin/sh", "-c", scenePrelude() + scene + "\nexec env -i " + command + "\n"};
    return box.run(launch);
}

std::map<std::string, std::string> keyValues(const std::string& text) {
    std::map<std::string, std::string> values;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        // Each line is split at its first '=', so A=b=c maps A to b=c. Lines without '=' are
        // skipped, and a repeated key keeps its last value.
        const size_t eq = line.find('=');
        if (eq != std::string::npos) values[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return values;
}

}  // namespace velm::test
