// Keeps selections served after the helper has exited. A Wayland selection
// dies with the client that offers it, so a detached process with a
// connection of its own offers them on, every type of each. It ends when
// everything it holds has been taken over by another program (a later `type`
// included, so keepers replace each other instead of piling up) or when the
// compositor goes away.
#pragma once

#include "desktops/wayland/data_control.h"

namespace velm::helper::desktops::wayland {

// The process name a keeper shows (/proc/PID/comm).
inline constexpr const char* KEEPER_NAME = "velm-wl-keeper";

// Starts the keeper for `selections` on the compositor named by the
// environment. True once it offers them all (and at once for none).
bool startClipboardKeeper(const OfferedSelections& selections);

}  // namespace velm::helper::desktops::wayland
