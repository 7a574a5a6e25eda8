// The desktop of a GNOME session, driven through Mutter's RemoteDesktop
// service on the user's session bus.
#pragma once

#include <memory>
#include <string>

#include "desktop.h"

namespace velm::helper {

// True when the environment names a GNOME session on Wayland: GNOME among
// the names of XDG_CURRENT_DESKTOP, and a WAYLAND_DISPLAY.
bool sessionNamesGnome();

// Nothing, with `why` set, when Mutter's remote desktop cannot be reached.
// Once open, a session that fails mid-command ends the process with one
// failure line that starts with `command`.
std::unique_ptr<Desktop> openGnomeDesktop(const std::string& command, std::string& why);

}  // namespace velm::helper
