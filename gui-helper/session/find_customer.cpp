// Who the customer is, from what root can trust, and becoming that user.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <set>

#include "common/unique_fd.h"
#include "common/unix_socket.h"
#include "common/xcb.h"
#include "session/displays.h"
#include "session/listeners.h"
#include "session/logind.h"
#include "session/processes.h"
#include "session/session.h"

namespace velm::helper::session {

namespace {

constexpr const char* X_SOCKETS = "/tmp/.X11-unix/X";
// Where nobody the helper can trust says whose desktop it is.
constexpr std::string_view NAME_IT = "name the display with DISPLAY or WAYLAND_DISPLAY";

std::string valueOf(const Environment& env, const std::string& name) {
    const auto it = env.find(name);
    return it == env.end() ? std::string() : it->second;
}

std::string listOf(const std::set<uid_t>& uids) {
    std::string text;
    for (const uid_t uid : uids) text += (text.empty() ? "" : " and ") + std::to_string(uid);
    return text;
}

// The owner of the server behind the socket file `path`. Nothing is sent.
std::optional<uid_t> socketOwner(const std::string& path) {
    const UniqueFd fd = connectUnix(path);
    return fd ? peerUid(fd.get()) : std::nullopt;
}

// No one but root can change where `path` leads: no symbolic link on the
// way, every folder root's and writable by root alone (or sticky, as /tmp
// is), the socket root's.
bool onlyRootCanChange(const std::string& path) {
    char* real = realpath(path.c_str(), nullptr);
    const bool plain = real && path == real;
    std::free(real);
    if (!plain) return false;
    for (std::size_t slash = path.rfind('/'); slash != std::string::npos && slash > 0;
         slash = path.rfind('/', slash - 1)) {
        struct stat st {};
        const std::string dir = path.substr(0, slash);
        if (lstat(dir.c_str(), &st) != 0 || st.st_uid != 0 ||
            ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (st.st_mode & S_ISVTX) == 0))
            return false;
    }
    struct stat st {};
    return lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && st.st_uid == 0;
}

// The caller named a display whose server `owner` runs: a user's server
// makes that user the customer; root's own keeps root, unless logind's
// active session is on that very display (a display manager's X server).
CustomerFinding ownerOfNamed(Customer c, uid_t owner) {
    c.uid = owner;
    c.callerNamed = true;
    if (c.uid == 0 && !c.display.empty()) {
        const SeatAnswer seat = activeSeatSession();
        if (seat.session && !seat.session->display.empty() &&
            localDisplayNumber(seat.session->display) == localDisplayNumber(c.display)) {
            c.uid = seat.session->uid;
            c.sessionId = seat.session->id;
            c.logindType = seat.session->type;
            c.logindDesktop = seat.session->desktop;
        }
    }
    return {std::move(c), {}};
}

// The owner of the server behind the local X display `display`, from its
// socket file (never the abstract name, which any user may take). Root's
// own counts only where no user could have put something else in its place.
std::optional<uid_t> xServerOwner(const std::string& display) {
    const auto number = localDisplayNumber(display);
    if (!number) return std::nullopt;
    const std::string path = X_SOCKETS + std::to_string(*number);
    const auto owner = socketOwner(path);
    if (owner && *owner == 0 && !onlyRootCanChange(path)) return std::nullopt;
    return owner;
}

// 1. A display the caller's environment names, with a server behind it.
// Root takes a server to be its own only where no user could have put
// something else in its place.
std::optional<CustomerFinding> fromCaller(const Environment& env) {
    const std::string runtimeDir = valueOf(env, "XDG_RUNTIME_DIR");
    const std::string wayland = valueOf(env, "WAYLAND_DISPLAY");
    const std::string display = valueOf(env, "DISPLAY");
    // A relative name means nothing without the runtime folder.
    if (!wayland.empty() && (wayland[0] == '/' || !runtimeDir.empty())) {
        Customer c;
        c.waylandSocket = wayland[0] == '/' ? wayland : runtimeDir + "/" + wayland;
        const auto owner = socketOwner(c.waylandSocket);
        if (owner && (*owner != 0 || onlyRootCanChange(c.waylandSocket))) {
            // The session's Xwayland, when the same user runs it.
            if (!display.empty() && xServerOwner(display) == owner) c.display = display;
            return ownerOfNamed(std::move(c), *owner);
        }
    }
    if (display.empty()) return std::nullopt;
    Customer c;
    c.display = display;
    if (localDisplayNumber(display)) {
        const auto owner = xServerOwner(display);
        if (!owner) return std::nullopt;
        return ownerOfNamed(std::move(c), *owner);
    }
    // A display over the network (ssh -X): root's own business, with root's own authority.
    if (!connectRemoteX(display)) return std::nullopt;
    c.callerNamed = true;
    return CustomerFinding{std::move(c), {}};
}

// 2. logind's active session of seat0.
Customer fromLogind(const LogindSession& s) {
    Customer c;
    c.uid = s.uid;
    c.sessionId = s.id;
    c.logindType = s.type;
    c.logindDesktop = s.desktop;
    c.display = s.display;
    return c;
}

// 3. No logind: the one user who runs display servers here.
CustomerFinding fromServers(const std::vector<Listener>& listeners) {
    std::set<uid_t> users;
    bool others = false;
    for (const Listener& l : listeners) {
        if (!xDisplayServed(l) && !isWaylandSocket(l)) continue;
        if (isRealUser(l.uid)) users.insert(l.uid);
        else others = true;
    }
    if (users.empty())
        return {std::nullopt, others ? "no graphical session on seat0, and only root or system accounts run "
                                       "display servers here: " + std::string(NAME_IT)
                                     : "no graphical session on seat0"};
    if (users.size() > 1)
        return {std::nullopt, "users " + listOf(users) + " both run display servers, and no logind says which "
                                                         "is the customer: " + std::string(NAME_IT)};
    Customer c;
    c.uid = *users.begin();
    // Where the user runs exactly one of a kind, that one; else their processes choose.
    std::set<std::string> sockets, displays;
    for (const Listener& l : listeners) {
        if (l.uid != c.uid) continue;
        if (isWaylandSocket(l)) sockets.insert(l.name);
        if (const auto n = xDisplayServed(l)) displays.insert(":" + std::to_string(*n));
    }
    if (sockets.size() == 1) c.waylandSocket = *sockets.begin();
    if (displays.size() == 1) c.display = *displays.begin();
    return {std::move(c), {}};
}

}  // namespace

CustomerFinding findCustomer(const Environment& env) {
    if (geteuid() != 0) {
        // Nothing to believe or doubt: whatever it names is its own.
        Customer c;
        c.uid = getuid();
        return {std::move(c), {}};
    }
    if (auto named = fromCaller(env)) return std::move(*named);
    const SeatAnswer seat = activeSeatSession();
    // Root's own session names its variables through processes any user may
    // stand in for: only what the caller names is acted on.
    if (seat.session && seat.session->uid == 0)
        return {std::nullopt, "the active session on seat0 is root's: " + std::string(NAME_IT)};
    if (seat.session) return {fromLogind(*seat.session), {}};
    if (seat.seatKnown) return {std::nullopt, seat.why};
    const auto listeners = listeningSockets();
    if (!listeners) return {std::nullopt, "no logind, and the kernel does not list the display servers' sockets"};
    return fromServers(*listeners);
}

}  // namespace velm::helper::session
