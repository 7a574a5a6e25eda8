// The desktop of the X display named by DISPLAY, driven through XTEST.
#pragma once

#include <memory>
#include <string>

#include "common/xcb.h"
#include "desktops/desktop.h"

namespace velm::helper::desktops::x11 {

// The desktop of DISPLAY for `request`; nothing when the display cannot be
// opened or lacks the XTEST extension.
std::unique_ptr<Desktop> openX11Desktop(const DesktopRequest& request);
// The same on a connection already open to `display`.
std::unique_ptr<Desktop> openX11DesktopOn(const DesktopRequest& request, XcbConnection connection,
                                          const std::string& display);

}  // namespace velm::helper::desktops::x11
