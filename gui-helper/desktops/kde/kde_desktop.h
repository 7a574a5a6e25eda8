// The desktop of a KDE Plasma Wayland session: pointer and keys through
// KWin's fake input, which KWin offers only to programs that an installed
// desktop entry names (see packaging/desktop).
#pragma once

#include <memory>
#include <string>

#include "desktops/desktop.h"
#include "desktops/module.h"

namespace velm::helper::desktops::kde {

// The desktop for `request`, or why there is none: the compositor cannot be
// reached or does not offer fake input to this program. Once open, a
// compositor that goes away mid-command ends it through the request's fail.
Opening openKdeDesktop(const DesktopRequest& request);

}  // namespace velm::helper::desktops::kde
