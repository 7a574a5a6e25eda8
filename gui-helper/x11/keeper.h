// Keeps selection texts served after the helper has exited, by a detached
// background process with a connection of its own.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace velm::helper::x11 {

// Starts the keeper for `texts` (selection name such as "CLIPBOARD", text) on
// `display`. It serves them until other programs take every one of them, or
// the display goes away, and then exits. True once it owns them all.
bool startSelectionKeeper(const std::string& display, const std::vector<std::pair<std::string, std::string>>& texts);

}  // namespace velm::helper::x11
