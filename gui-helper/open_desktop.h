// Which desktop a command drives, chosen and opened in one place.
#pragma once

#include <memory>

#include "desktops/desktop.h"
#include "session/session.h"

namespace velm::helper {

// The desktop of `session`, the session this process has taken (useSession),
// for `request`: the family the session is (desktops/family.h), a Wayland one
// from its module, else the X display, on the connection that proved it.
// Dies with one line when the chosen desktop refuses the command, such as
// "click: this desktop offers no pointer control"; nothing when no display
// opens.
std::unique_ptr<desktops::Desktop> openSessionDesktop(const desktops::DesktopRequest& request,
                                                      session::Session& session);

}  // namespace velm::helper
