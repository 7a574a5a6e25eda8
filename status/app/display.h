// Whether a window can be shown at all.
#pragma once

#include <optional>
#include <string>

namespace velm {

// The Qt platform (the value for "-platform") that can reach a display, or nothing when
// none can: Qt would abort rather than report it. Follows QT_QPA_PLATFORM when it is set
// (platforms that need no display are taken as they are), else tries Wayland, then X11.
std::optional<std::string> reachablePlatform();

}  // namespace velm
