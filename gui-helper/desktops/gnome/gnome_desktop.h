// The desktop of a GNOME session, driven through Mutter's RemoteDesktop
// service on the user's session bus.
#pragma once

#include <memory>
#include <string>

#include "desktops/desktop.h"
#include "desktops/module.h"

namespace velm::helper::desktops::gnome {

// The desktop for `request`, or why Mutter's remote desktop cannot be
// reached. Once open, a session that fails mid-command ends it through the
// request's fail, with one line.
Opening openGnomeDesktop(const DesktopRequest& request);

}  // namespace velm::helper::desktops::gnome
