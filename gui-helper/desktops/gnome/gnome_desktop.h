// The desktop of a GNOME session, driven through Mutter's RemoteDesktop
// service on the user's session bus.
#pragma once

#include <memory>
#include <string>

#include "desktops/desktop.h"

namespace velm::helper::desktops::gnome {

// Nothing, with `why` set, when Mutter's remote desktop cannot be reached.
// Once open, a session that fails mid-command ends the process with one
// failure line that starts with `command`.
std::unique_ptr<Desktop> openGnomeDesktop(const std::string& command, std::string& why);

}  // namespace velm::helper::desktops::gnome
