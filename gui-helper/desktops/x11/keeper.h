// Keeps selections served after the helper has exited, by a detached
// background process with a connection of its own.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "desktops/x11/selections.h"

namespace velm::helper::desktops::x11 {

// Starts the keeper for `selections` (selection atom, every form it offers)
// on `display`. It serves them until other programs take every one of them,
// or the display goes away, and then exits. True once it owns them all.
bool startSelectionKeeper(const std::string& display, const std::vector<std::pair<xcb_atom_t, Forms>>& selections);

}  // namespace velm::helper::desktops::x11
