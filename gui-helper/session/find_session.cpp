// The customer's session, found as the customer; see session.h.
#include <dirent.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include "session/displays.h"
#include "session/logind.h"
#include "session/processes.h"
#include "session/session.h"

extern char** environ;

namespace velm::helper::session {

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
    return lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

bool ownedBy(const std::string& dir, uid_t uid) {
    struct stat st {};
    return !dir.empty() && lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == uid;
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
        if (name.rfind("wayland-", 0) != 0 || !isSocket(path) || !socketAnswers(path)) continue;
        found = path;
        ++live;
    }
    closedir(d);
    return live == 1 ? found : std::string();
}

gid_t primaryGroup(uid_t uid) {
    // This process is the session's user by now: no need to look it up.
    if (uid == getuid()) return getgid();
    if (const passwd* pw = getpwuid(uid)) return pw->pw_gid;
    return static_cast<gid_t>(uid);
}

std::string homeOf(uid_t uid) {
    const passwd* pw = getpwuid(uid);
    return pw && pw->pw_dir ? pw->pw_dir : "";
}

// Root on a server of its own: nothing but the caller's own files is read.
bool actingAsRoot(const Customer& c) { return c.uid == 0 && geteuid() == 0; }

// The variables every way of finding shares, from the session's processes.
Session fromProcesses(uid_t uid, const Environment& env) {
    Session s;
    s.uid = uid;
    s.gid = primaryGroup(uid);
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
Finding proven(Session s, const std::vector<std::string>& firstAuthorities, bool ownFilesOnly) {
    if (!isLocalBusAddress(s.busAddress)) return {std::nullopt, "the session's bus address is not a local socket"};
    if (!s.display.empty()) {
        const auto candidates = ownFilesOnly ? firstAuthorities
                                             : xauthorityCandidates(s.display, firstAuthorities, s.runtimeDir,
                                                                    homeOf(s.uid));
        if (auto x = provenX(s.display, candidates)) {
            s.xauthority = x->file;
            // A Wayland session is driven through its compositor.
            if (s.type == SessionType::x11) s.xConnection = std::move(x->connection);
        } else if (s.type == SessionType::x11) {
            return {std::nullopt, "X display " + s.display + " refuses every X authority found"};
        } else {
            s.display.clear();
        }
    }
    if (s.type == SessionType::wayland) {
        if (s.waylandDisplay.empty()) return {std::nullopt, "the Wayland session names no compositor socket"};
        if (!socketAnswers(s.waylandDisplay))
            return {std::nullopt, "the compositor at " + s.waylandDisplay + " does not answer"};
    } else if (s.display.empty()) {
        return {std::nullopt, "the X11 session names no display"};
    }
    return {std::move(s), {}};
}

// 1. The caller's own display: an explicit choice always wins.
std::optional<Finding> fromCaller(const Environment& env, const Customer& c) {
    const uid_t uid = geteuid() == 0 ? c.uid : getuid();
    // The caller's folder and bus are the session's only when the caller is its user.
    const bool callerIsUser = getuid() == uid;
    std::string runtimeDir = valueOf(env, "XDG_RUNTIME_DIR");
    if (!callerIsUser && !ownedBy(runtimeDir, uid)) runtimeDir.clear();
    std::string wayland = c.waylandSocket;
    if (wayland.empty() && !valueOf(env, "WAYLAND_DISPLAY").empty() &&
        (valueOf(env, "WAYLAND_DISPLAY")[0] == '/' || !runtimeDir.empty()))
        wayland = waylandPath(valueOf(env, "WAYLAND_DISPLAY"), runtimeDir);
    const bool waylandOk = !wayland.empty() && socketAnswers(wayland);

    Session s;
    s.type = waylandOk ? SessionType::wayland : SessionType::x11;
    s.uid = uid;
    s.gid = primaryGroup(uid);
    s.display = valueOf(env, "DISPLAY");
    s.waylandDisplay = waylandOk ? wayland : std::string();
    s.runtimeDir = runtimeDir.empty() ? "/run/user/" + std::to_string(uid) : runtimeDir;
    s.busAddress = callerIsUser ? valueOf(env, "DBUS_SESSION_BUS_ADDRESS") : std::string();
    if (s.busAddress.empty()) s.busAddress = "unix:path=" + s.runtimeDir + "/bus";
    s.currentDesktop = valueOf(env, "XDG_CURRENT_DESKTOP");
    s.sessionDesktop = valueOf(env, "XDG_SESSION_DESKTOP");

    // The file libxcb itself would read, then, for a user's display, the session's own.
    std::string xauthority = valueOf(env, "XAUTHORITY");
    if (xauthority.empty() && !valueOf(env, "HOME").empty()) xauthority = valueOf(env, "HOME") + "/.Xauthority";
    Finding f = proven(std::move(s), {xauthority}, actingAsRoot(c) || !c.callerNamed);
    // A display the caller names that does not open is passed over, unless root found it by its server.
    if (!f.session && !c.callerNamed && !waylandOk) return std::nullopt;
    return f;
}

// 2. logind's active session, its processes' variables, proven displays.
Finding fromLogind(const Customer& c) {
    auto procs = processEnvironments([&](uid_t uid) { return uid == c.uid; });
    std::erase_if(procs, [&](const ProcessEnv& p) { return valueOf(p.env, "XDG_SESSION_ID") != c.sessionId; });
    const Environment env = merged(procs);
    Session s = fromProcesses(c.uid, env);
    s.id = c.sessionId;
    if (!c.display.empty()) s.display = c.display;
    if (s.sessionDesktop.empty()) s.sessionDesktop = c.logindDesktop;
    if (c.logindType == "wayland" && s.waylandDisplay.empty()) s.waylandDisplay = onlyWaylandSocket(s.runtimeDir);

    if (c.logindType == "wayland") s.type = SessionType::wayland;
    else if (c.logindType == "x11") s.type = SessionType::x11;
    // A desktop started from a console login: its processes say which.
    else if (!s.waylandDisplay.empty()) s.type = SessionType::wayland;
    else if (!s.display.empty()) s.type = SessionType::x11;
    else return {std::nullopt, "the active session on seat0 is not graphical"};
    return proven(std::move(s), {valueOf(env, "XAUTHORITY")}, false);
}

// 3. No logind: the displays the customer runs or their processes name, the
// ones root found by their servers first, Wayland before X (its Xwayland is
// named as well), then by how many processes name them.
Finding fromScan(const Customer& c) {
    const auto procs = processEnvironments([&](uid_t uid) { return uid == c.uid; });
    struct Named {
        std::string socket;
        bool wayland;
        bool trusted;
        std::vector<ProcessEnv> procs;
    };
    std::vector<Named> sockets;
    const auto entry = [&](const std::string& socket, bool wayland) -> Named& {
        auto it = std::find_if(sockets.begin(), sockets.end(), [&](const Named& n) { return n.socket == socket; });
        if (it == sockets.end()) it = sockets.insert(sockets.end(), Named{socket, wayland, false, {}});
        return *it;
    };
    if (!c.waylandSocket.empty()) entry(c.waylandSocket, true).trusted = true;
    if (!c.display.empty()) entry(xSocketPath(c.display), false).trusted = true;
    for (const ProcessEnv& p : procs) {
        const std::string runtimeDir = runtimeDirOf(p.env, p.uid);
        if (auto s = waylandPath(valueOf(p.env, "WAYLAND_DISPLAY"), runtimeDir); !s.empty())
            entry(s, true).procs.push_back(p);
        if (auto s = xSocketPath(valueOf(p.env, "DISPLAY")); !s.empty()) entry(s, false).procs.push_back(p);
    }
    std::stable_sort(sockets.begin(), sockets.end(), [](const Named& a, const Named& b) {
        if (a.trusted != b.trusted) return a.trusted;
        if (a.wayland != b.wayland) return a.wayland;
        return a.procs.size() > b.procs.size();
    });
    std::string why = "no graphical session on seat0";
    for (const Named& n : sockets) {
        if (!n.trusted && !isSocket(n.socket)) continue;
        const Environment env = merged(n.procs);
        Session s = fromProcesses(c.uid, env);
        s.type = n.wayland ? SessionType::wayland : SessionType::x11;
        if (n.wayland) s.waylandDisplay = n.socket;
        else if (s.display.empty() || xSocketPath(s.display) != n.socket) s.display = ":" + n.socket.substr(16);
        Finding f = proven(std::move(s), {valueOf(env, "XAUTHORITY")}, false);
        if (f.session) return f;
        why = f.why;
    }
    return {std::nullopt, why};
}

}  // namespace

bool isLocalBusAddress(std::string_view address) {
    if (address.empty()) return false;
    for (;;) {
        const auto semicolon = address.find(';');
        std::string_view one = address.substr(0, semicolon);
        if (!one.starts_with("unix:")) return false;
        one.remove_prefix(5);
        int sockets = 0;
        for (;;) {
            const auto comma = one.find(',');
            const std::string_view pair = one.substr(0, comma);
            const auto eq = pair.find('=');
            if (eq == std::string_view::npos || eq + 1 == pair.size()) return false;
            const std::string_view key = pair.substr(0, eq);
            if (key == "path" || key == "abstract") ++sockets;
            else if (key != "guid") return false;
            if (comma == std::string_view::npos) break;
            one.remove_prefix(comma + 1);
        }
        if (sockets != 1) return false;
        if (semicolon == std::string_view::npos) return true;
        address.remove_prefix(semicolon + 1);
    }
}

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

Finding findSession(const Environment& env, const Customer& c) {
    // Root's own session is acted on only as the caller names it.
    if (actingAsRoot(c) && !c.callerNamed)
        return {std::nullopt, "the session is root's: name the display with DISPLAY or WAYLAND_DISPLAY"};
    const bool callerNames = !valueOf(env, "DISPLAY").empty() || !valueOf(env, "WAYLAND_DISPLAY").empty();
    if (c.callerNamed || (geteuid() != 0 && callerNames))
        if (auto f = fromCaller(env, c)) return std::move(*f);
    if (!c.sessionId.empty()) return fromLogind(c);
    if (geteuid() != 0) {
        // A user acts on its own session only.
        const SeatAnswer seat = activeSeatSession();
        if (seat.session && seat.session->uid == c.uid) {
            Customer own = c;
            own.sessionId = seat.session->id;
            own.logindType = seat.session->type;
            own.logindDesktop = seat.session->desktop;
            own.display = seat.session->display;
            return fromLogind(own);
        }
        if (seat.session)
            return {std::nullopt, "the active session on seat0 is user " + std::to_string(seat.session->uid) + "'s"};
        if (seat.seatKnown) return {std::nullopt, seat.why};
    }
    return fromScan(c);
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

}  // namespace velm::helper::session
