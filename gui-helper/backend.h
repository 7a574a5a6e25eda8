// The helper's desktop on a Wayland compositor that is neither GNOME nor KDE:
// chosen at run time, when a compositor answers at WAYLAND_DISPLAY.
#pragma once

#include <memory>
#include <string_view>

#include "desktop.h"

namespace velm::helper {

// The desktop of the compositor at WAYLAND_DISPLAY for `command` ("click",
// "move", "key", "type"), driven through the wlroots protocols; nothing when
// no compositor answers there (the caller falls back to X11). On a compositor
// that lacks what the command needs it dies with one line, such as
// "click: this desktop offers no pointer control".
std::unique_ptr<Desktop> openWaylandDesktop(std::string_view command);

}  // namespace velm::helper
