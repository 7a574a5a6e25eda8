// The desktop session the helper acts on, found from an SSH shell as well as
// from inside the session, and the customer's account it is acted on from.
//
// Run as root, nothing a user wrote is believed until this process is that
// user. Who the customer is comes first, from what root can trust
// (findCustomer): a display the caller's environment names and the owner of
// the server behind it, else logind's active session of seat0 (sd-login reads
// /run/systemd), else, without logind, the one user who runs a display server
// (the kernel's list of listening sockets). Then a process that is that user
// reads the session's variables from the environments of its processes,
// proves its displays and reads its X authority files (findSession). Root
// itself never becomes anyone: the command goes on in a fresh image of the
// program that is the customer (customer_child.h, become_user.h).
//
// The helper hands what it found to its children (screencapture, the
// selection keeper) through the environment (applySession).
#pragma once

#include <sys/types.h>

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "common/xcb.h"

namespace velm::helper::session {

enum class SessionType { x11, wayland };

// "x11" or "wayland", the words logind and XDG_SESSION_TYPE use.
const char* typeName(SessionType type);

using Environment = std::map<std::string, std::string>;

// This process's environment.
Environment currentEnvironment();

// Who the customer is, from sources root can trust.
struct Customer {
    uid_t uid = 0;
    std::string sessionId;      // logind's session, when logind named the customer
    std::string logindType;     // its type there: "x11", "wayland", "tty", ...
    std::string logindDesktop;  // what the display manager told logind ("xfce"); often empty
    std::string display;        // an X display logind, the caller or a listening server names
    std::string waylandSocket;  // a compositor socket the caller or a listening server names, absolute
    bool callerNamed = false;   // the caller's DISPLAY or WAYLAND_DISPLAY named it
};

struct CustomerFinding {
    std::optional<Customer> customer;
    std::string why;  // when there is none, in a few words ("no graphical session on seat0")
};

// Who the customer is. A caller that is not root is its own customer. For
// root: a display its environment names whose server a user runs (that user;
// a server of root's own keeps root, with the caller's own authority only),
// else logind's active session of seat0 (none when that session is root's:
// its variables could come from anyone), else, with no logind, the one user
// who runs a display server (an X socket file in /tmp/.X11-unix, a Wayland
// socket in the user's own /run/user/UID); two such users name nobody.
// Reads logind's state files and asks the kernel which sockets listen; opens
// nothing a user named.
CustomerFinding findCustomer(const Environment& callerEnv);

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
    // The connection that proved the display of an X11 session, for the
    // desktop to drive it on (none for a Wayland session).
    XcbConnection xConnection;
};

// A session, or why there is none in a few words.
struct Finding {
    std::optional<Session> session;
    std::string why;
};

// The customer's session, found by a process that is the customer: the
// variables of its processes, the displays proven to open (an X display with
// the first authority file that works: the caller's when it named the
// display, the session's XAUTHORITY, the display managers' and Xwayland's
// files in the runtime folder, the X server's own -auth file, ~/.Xauthority).
// A bus address other than a local socket fails it, and so does root's own
// session unless the caller named it.
Finding findSession(const Environment& callerEnv, const Customer& customer);

// Whether sd-bus can take `address` only as a socket to connect to: every
// address of the list "unix:" with one path= or abstract= (and at most a
// guid=). Anything else (unixexec: starts a program of whoever wrote it,
// tcp: goes anywhere) is not a session's bus to use.
bool isLocalBusAddress(std::string_view address);

// Puts the session into this process's environment for itself and its
// children: DISPLAY, XAUTHORITY, WAYLAND_DISPLAY, XDG_RUNTIME_DIR,
// DBUS_SESSION_BUS_ADDRESS, XDG_SESSION_TYPE and the desktop names; a field
// that is empty unsets its variable.
void applySession(const Session& session);

}  // namespace velm::helper::session
