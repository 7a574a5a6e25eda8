// The desktop session the helper acts on, found from an SSH shell as well as
// from inside the session.
//
// Order: a display named by the caller's environment that opens wins; else
// logind's active graphical session of seat0 (sd-login, which only reads
// /run/systemd); else, when logind knows no seat0, the live X and Wayland
// sockets that real users' processes name. The session's own variables come
// from the environments of its processes; an X display counts only once a
// connection to it has opened, with the first X authority file that works.
//
// The helper hands what it found to its children (screencapture) through the
// environment (applySession), so both act on the same session.
#pragma once

#include <sys/types.h>

#include <map>
#include <optional>
#include <string>

namespace velm::session {

enum class SessionType { x11, wayland };

// "x11" or "wayland", the words logind and XDG_SESSION_TYPE use.
const char* typeName(SessionType type);

struct Session {
    SessionType type = SessionType::x11;
    std::string id;              // logind's session id; empty when not found through logind
    uid_t uid = 0;               // the session's user
    gid_t gid = 0;               // that user's primary group
    std::string display;         // X display (":0"), proven to open; empty when there is none
    std::string xauthority;      // the file whose cookie opened `display`; empty when none was needed
    std::string waylandDisplay;  // socket path of the compositor, absolute; empty for X11
    std::string runtimeDir;      // XDG_RUNTIME_DIR, /run/user/UID when the processes name none
    std::string busAddress;      // DBUS_SESSION_BUS_ADDRESS, unix:path=RUNTIME/bus when none is named
    std::string currentDesktop;  // XDG_CURRENT_DESKTOP of the session's processes ("GNOME", "sway:wlroots")
    std::string sessionDesktop;  // XDG_SESSION_DESKTOP of the session's processes
};

// A session, or why there is none in a few words ("no graphical session on seat0").
struct Finding {
    std::optional<Session> session;
    std::string why;
};

using Environment = std::map<std::string, std::string>;

// This process's environment.
Environment currentEnvironment();

// Finds the session as described above. `env` is the caller's environment.
// Reads /proc, /run and /tmp; opens and closes X and Wayland connections.
Finding findSession(const Environment& env);

// Puts the session into this process's environment for itself and its
// children: DISPLAY, XAUTHORITY, WAYLAND_DISPLAY, XDG_RUNTIME_DIR,
// DBUS_SESSION_BUS_ADDRESS, XDG_SESSION_TYPE and the desktop names; a field
// that is empty unsets its variable.
void applySession(const Session& session);

}  // namespace velm::session
