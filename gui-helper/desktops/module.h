// A Wayland desktop family (GNOME, KDE, the wlroots compositors) is a module
// of its own, lib/velm/velm-desktop-<family>.so beside the program, loaded
// only when the session is that family's: a command on any other desktop
// never loads its libraries. A module shares nothing with the program but
// what the request carries (the stop flag, the way to fail).
#pragma once

#include <memory>
#include <string>

#include "desktops/desktop.h"

#define VELM_DESKTOP_ENTRY "velm_open_desktop"

namespace velm::helper::desktops {

// What a family gives for a request: its desktop, or why there is none, in
// words that follow "<command>: " (empty when no compositor of the family
// answers at all, so that the session's X display may be tried).
struct Opening {
    std::unique_ptr<Desktop> desktop;
    std::string why;
};

// The entry every module defines (extern "C", named VELM_DESKTOP_ENTRY).
using ModuleEntry = void (*)(const DesktopRequest& request, Opening& opening);

}  // namespace velm::helper::desktops
