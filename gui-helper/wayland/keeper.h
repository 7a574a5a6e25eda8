// Keeps selection texts served after the helper has exited. A Wayland
// selection dies with the client that offers it, so a detached process with a
// connection of its own offers the texts on. It ends when every text it holds
// has been taken over by another program (a later `type` included, so keepers
// replace each other instead of piling up) or when the compositor goes away.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "desktop.h"

namespace velm::wayland {

// The process name a keeper shows (/proc/PID/comm).
inline constexpr const char* KEEPER_NAME = "velm-wl-keeper";

// Starts the keeper for `texts` on the compositor named by the environment.
// True once it offers them all (and at once for an empty list).
bool startClipboardKeeper(const std::vector<std::pair<helper::Selection, std::string>>& texts);

}  // namespace velm::wayland
