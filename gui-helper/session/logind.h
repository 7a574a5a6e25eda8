// What systemd-logind knows about seat0, through sd-login (which reads the
// state files under /run/systemd and talks to no one).
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

namespace velm::helper::session {

struct LogindSession {
    std::string id;
    std::string type;     // "x11", "wayland", "tty", "unspecified", ...
    uid_t uid = 0;
    std::string display;  // logind's X display; often empty for Wayland
    std::string desktop;  // what the display manager told logind ("xfce", "GNOME"); often empty
};

struct SeatAnswer {
    bool seatKnown = false;                // false: no logind here, or no seat0
    std::optional<LogindSession> session;  // the active user session to act on
    std::string why;                       // when there is none
};

// The active session of class "user" on seat0: the seat's active session,
// whatever its type (a console login may have started a desktop; the caller
// looks at its processes), else the first graphical session on seat0 whose
// state is active.
SeatAnswer activeSeatSession();

}  // namespace velm::helper::session
