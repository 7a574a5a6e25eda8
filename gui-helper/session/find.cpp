// The order in which the session is looked for; see session.h.
#include <dirent.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include "displays.h"
#include "logind.h"
#include "processes.h"
#include "session.h"

extern char** environ;

namespace velm::session {

namespace {

std::string valueOf(const Environment& env, const std::string& name) {
    const auto it = env.find(name);
    return it == env.end() ? std::string() : it->second;
}

// Each variable as most of the processes name it.
Environment merged(const std::vector<ProcessEnv>& procs) {
    Environment env;
    for (const char* name : {"DISPLAY", "XAUTHORITY", "WAYLAND_DISPLAY", "XDG_RUNTIME_DIR", "DBUS_SESSION_BUS_ADDRESS",
                             "XDG_CURRENT_DESKTOP", "XDG_SESSION_DESKTOP"})
        if (std::string v = mostNamed(procs, name); !v.empty()) env[name] = std::move(v);
    return env;
}

std::string runtimeDirOf(const Environment& env, uid_t uid) {
    std::string dir = valueOf(env, "XDG_RUNTIME_DIR");
    return dir.empty() ? "/run/user/" + std::to_string(uid) : dir;
}

// The socket path a WAYLAND_DISPLAY value names; empty for none.
std::string waylandPath(const std::string& name, const std::string& runtimeDir) {
    if (name.empty() || name[0] == '/') return name;
    return runtimeDir + "/" + name;
}

std::string xSocketPath(const std::string& display) {
    const auto n = localDisplayNumber(display);
    return n ? "/tmp/.X11-unix/X" + std::to_string(*n) : std::string();
}

bool isSocket(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

// The only Wayland socket in `dir` that answers; empty when there is none or
// more than one.
std::string onlyWaylandSocket(const std::string& dir) {
    std::string found;
    DIR* d = opendir(dir.c_str());
    if (!d) return found;
    int live = 0;
    while (const dirent* e = readdir(d)) {
        const std::string name = e->d_name;
        const std::string path = dir + "/" + name;
        if (name.rfind("wayland-", 0) != 0 || !isSocket(path) || !waylandOpens(path)) continue;
        found = path;
        ++live;
    }
    closedir(d);
    return live == 1 ? found : std::string();
}

gid_t primaryGroup(uid_t uid, const std::vector<ProcessEnv>& procs) {
    if (const passwd* pw = getpwuid(uid)) return pw->pw_gid;
    return procs.empty() ? static_cast<gid_t>(uid) : procs.front().gid;
}

// The variables every way of finding shares, from the session's processes.
Session fromProcesses(uid_t uid, const std::vector<ProcessEnv>& procs, const Environment& env) {
    Session s;
    s.uid = uid;
    s.gid = primaryGroup(uid, procs);
    s.runtimeDir = runtimeDirOf(env, uid);
    s.busAddress = valueOf(env, "DBUS_SESSION_BUS_ADDRESS");
    if (s.busAddress.empty()) s.busAddress = "unix:path=" + s.runtimeDir + "/bus";
    s.currentDesktop = valueOf(env, "XDG_CURRENT_DESKTOP");
    s.sessionDesktop = valueOf(env, "XDG_SESSION_DESKTOP");
    s.display = valueOf(env, "DISPLAY");
    s.waylandDisplay = waylandPath(valueOf(env, "WAYLAND_DISPLAY"), s.runtimeDir);
    return s;
}

// Proves the session's displays: the X display with the first authority that
// opens it (an X11 session without one fails; a Wayland session just loses
// its Xwayland), and the compositor of a Wayland session.
Finding proven(Session s, const std::string& sessionXauthority) {
    if (!s.display.empty()) {
        const auto auth = provenXauthority(
            s.display, xauthorityCandidates(s.display, sessionXauthority, s.runtimeDir, s.uid));
        if (auth) {
            s.xauthority = *auth;
        } else if (s.type == SessionType::x11) {
            return {std::nullopt, "X display " + s.display + " refuses every X authority found"};
        } else {
            s.display.clear();
        }
    }
    if (s.type == SessionType::wayland) {
        if (s.waylandDisplay.empty()) return {std::nullopt, "the Wayland session names no compositor socket"};
        if (!waylandOpens(s.waylandDisplay))
            return {std::nullopt, "the compositor at " + s.waylandDisplay + " does not answer"};
    } else if (s.display.empty()) {
        return {std::nullopt, "the X11 session names no display"};
    }
    return {std::move(s), {}};
}

// 1. The caller's own display, when it opens: an explicit choice always wins.
std::optional<Session> fromCaller(const Environment& env) {
    const std::string runtimeDir = valueOf(env, "XDG_RUNTIME_DIR");
    const std::string name = valueOf(env, "WAYLAND_DISPLAY");
    // A relative name means nothing without the runtime folder.
    const std::string wayland =
        name.empty() || (runtimeDir.empty() && name[0] != '/') ? std::string() : waylandPath(name, runtimeDir);
    const bool waylandOk = !wayland.empty() && waylandOpens(wayland);

    // The file libxcb itself would read.
    std::string xauthority = valueOf(env, "XAUTHORITY");
    if (xauthority.empty() && !valueOf(env, "HOME").empty()) xauthority = valueOf(env, "HOME") + "/.Xauthority";
    const std::string display = valueOf(env, "DISPLAY");
    const bool xOk = !display.empty() && xOpens(display, xauthority);
    if (!waylandOk && !xOk) return std::nullopt;

    Session s;
    s.type = waylandOk ? SessionType::wayland : SessionType::x11;
    s.uid = getuid();
    s.gid = getgid();
    // Root with a user's variables (sudo -E): the session is the runtime folder's owner's.
    struct stat st {};
    if (!runtimeDir.empty() && stat(runtimeDir.c_str(), &st) == 0 && st.st_uid != s.uid) {
        s.uid = st.st_uid;
        s.gid = primaryGroup(st.st_uid, {});
    }
    s.display = xOk ? display : std::string();
    s.xauthority = xOk ? valueOf(env, "XAUTHORITY") : std::string();
    s.waylandDisplay = waylandOk ? wayland : std::string();
    s.runtimeDir = runtimeDirOf(env, s.uid);
    s.busAddress = valueOf(env, "DBUS_SESSION_BUS_ADDRESS");
    if (s.busAddress.empty()) s.busAddress = "unix:path=" + s.runtimeDir + "/bus";
    s.currentDesktop = valueOf(env, "XDG_CURRENT_DESKTOP");
    s.sessionDesktop = valueOf(env, "XDG_SESSION_DESKTOP");
    return s;
}

// 2.-4. logind's active session, its processes' variables, proven displays.
Finding fromLogind(const LogindSession& ls) {
    auto procs = processEnvironments([&](uid_t uid) { return uid == ls.uid; });
    std::erase_if(procs, [&](const ProcessEnv& p) { return valueOf(p.env, "XDG_SESSION_ID") != ls.id; });
    const Environment env = merged(procs);
    Session s = fromProcesses(ls.uid, procs, env);
    s.id = ls.id;
    if (!ls.display.empty()) s.display = ls.display;
    if (s.sessionDesktop.empty()) s.sessionDesktop = ls.desktop;
    if (ls.type == "wayland" && s.waylandDisplay.empty()) s.waylandDisplay = onlyWaylandSocket(s.runtimeDir);

    if (ls.type == "wayland") s.type = SessionType::wayland;
    else if (ls.type == "x11") s.type = SessionType::x11;
    // A desktop started from a console login: its processes say which.
    else if (!s.waylandDisplay.empty()) s.type = SessionType::wayland;
    else if (!s.display.empty()) s.type = SessionType::x11;
    else return {std::nullopt, "the active session on seat0 is not graphical"};
    return proven(std::move(s), valueOf(env, "XAUTHORITY"));
}

// 5. No logind: the live sockets that most processes of real users name.
Finding fromScan() {
    const auto procs = processEnvironments(isRealUser);
    struct Named {
        std::string socket;
        bool wayland;
        std::vector<ProcessEnv> procs;
    };
    std::vector<Named> sockets;
    const auto add = [&](const std::string& socket, bool wayland, const ProcessEnv& p) {
        if (socket.empty()) return;
        auto it = std::find_if(sockets.begin(), sockets.end(), [&](const Named& n) { return n.socket == socket; });
        if (it == sockets.end()) it = sockets.insert(sockets.end(), Named{socket, wayland, {}});
        it->procs.push_back(p);
    };
    for (const ProcessEnv& p : procs) {
        const std::string runtimeDir = runtimeDirOf(p.env, p.uid);
        add(waylandPath(valueOf(p.env, "WAYLAND_DISPLAY"), runtimeDir), true, p);
        add(xSocketPath(valueOf(p.env, "DISPLAY")), false, p);
    }
    // Wayland first (its Xwayland display is named as well), then by how many name it.
    std::stable_sort(sockets.begin(), sockets.end(), [](const Named& a, const Named& b) {
        if (a.wayland != b.wayland) return a.wayland;
        return a.procs.size() > b.procs.size();
    });
    std::string why = "no graphical session on seat0";
    for (const Named& n : sockets) {
        if (!isSocket(n.socket)) continue;
        const uid_t uid = n.procs.front().uid;
        std::vector<ProcessEnv> own;
        std::copy_if(n.procs.begin(), n.procs.end(), std::back_inserter(own),
                     [&](const ProcessEnv& p) { return p.uid == uid; });
        const Environment env = merged(own);
        Session s = fromProcesses(uid, own, env);
        s.type = n.wayland ? SessionType::wayland : SessionType::x11;
        if (n.wayland) s.waylandDisplay = n.socket;
        else s.display = valueOf(env, "DISPLAY");
        Finding f = proven(std::move(s), valueOf(env, "XAUTHORITY"));
        if (f.session) return f;
        why = f.why;
    }
    return {std::nullopt, why};
}

}  // namespace

const char* typeName(SessionType type) { return type == SessionType::wayland ? "wayland" : "x11"; }

Environment currentEnvironment() {
    Environment env;
    for (char** e = environ; e && *e; ++e) {
        const std::string entry = *e;
        const size_t eq = entry.find('=');
        if (eq != std::string::npos) env.emplace(entry.substr(0, eq), entry.substr(eq + 1));
    }
    return env;
}

Finding findSession(const Environment& env) {
    if (auto s = fromCaller(env)) return {std::move(s), {}};
    const SeatAnswer seat = activeSeatSession();
    if (seat.session) return fromLogind(*seat.session);
    if (seat.seatKnown) return {std::nullopt, seat.why};
    return fromScan();
}

void applySession(const Session& s) {
    const auto put = [](const char* name, const std::string& value) {
        if (value.empty()) unsetenv(name);
        else setenv(name, value.c_str(), 1);
    };
    put("DISPLAY", s.display);
    put("XAUTHORITY", s.xauthority);
    put("WAYLAND_DISPLAY", s.waylandDisplay);
    put("XDG_RUNTIME_DIR", s.runtimeDir);
    put("DBUS_SESSION_BUS_ADDRESS", s.busAddress);
    put("XDG_SESSION_TYPE", typeName(s.type));
    put("XDG_CURRENT_DESKTOP", s.currentDesktop);
    put("XDG_SESSION_DESKTOP", s.sessionDesktop);
}

}  // namespace velm::session
