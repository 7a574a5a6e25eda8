// The desktop of a KDE Plasma Wayland session: pointer and keys through
// KWin's fake input, which KWin offers only to programs that an installed
// desktop entry names (see packaging/desktop).
#pragma once

#include <memory>
#include <string>

#include "desktops/desktop.h"

namespace velm::helper::desktops::kde {

// Nothing, with `why` set, when the compositor cannot be reached or does not
// offer fake input to this program. Once open, a compositor that goes away
// mid-command ends the process with one failure line that starts with `command`.
std::unique_ptr<Desktop> openKdeDesktop(const std::string& command, std::string& why);

}  // namespace velm::helper::desktops::kde
