// The desktop of a wlroots compositor (sway and its family): a virtual pointer
// on the output layout, a virtual keyboard with the seat's own keymap, and the
// selections through data control.
#pragma once

#include "desktops/desktop.h"
#include "desktops/module.h"

namespace velm::helper::desktops::wlroots {

// The desktop of the compositor at WAYLAND_DISPLAY for `request`, with only
// what the request needs made; or what the compositor lacks ("this desktop
// offers no pointer control"); nothing at all when no compositor answers.
Opening openWlrootsDesktop(const DesktopRequest& request);

}  // namespace velm::helper::desktops::wlroots
