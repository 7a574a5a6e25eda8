// Which desktop a command drives, chosen in one place.
#pragma once

#include <memory>
#include <string_view>

#include "desktops/desktop.h"
#include "session/session.h"

namespace velm::helper {

// The desktop of `session`, the session this process has taken (useSession):
// on a Wayland session GNOME's remote desktop or KDE's fake input when
// XDG_CURRENT_DESKTOP names them, else the wlroots protocols of whatever
// compositor answers; else the X display, on the connection that proved it.
// Dies with one line when the chosen desktop refuses the command, such as
// "click: this desktop offers no pointer control"; nothing when no display
// opens.
std::unique_ptr<desktops::Desktop> openSessionDesktop(std::string_view command, session::Session& session);

}  // namespace velm::helper
