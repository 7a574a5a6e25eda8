// Which family of desktop drives a session: chosen here alone, for the
// helper's commands and for the screencapture program.
#pragma once

#include <string_view>

namespace velm::helper::desktops {

enum class Family { x11, gnome, kde, wlroots };

// On a Wayland session GNOME's or KDE's when XDG_CURRENT_DESKTOP
// (`currentDesktop`, colon-separated names such as "ubuntu:GNOME") names
// them, else the wlroots protocols of whatever compositor answers; X11
// otherwise.
Family familyOf(bool wayland, std::string_view currentDesktop);

// "x11", "gnome", "kde", "wlroots": the name of its module.
const char* familyName(Family family);

}  // namespace velm::helper::desktops
