// Helpers acting on one display take turns, so that two `type`s cannot paste
// each other's text or put a borrowed text back as the customer's.
#pragma once

#include <chrono>
#include <string>

namespace velm::helper {

// The lock file of the display this process acts on (WAYLAND_DISPLAY, else
// DISPLAY), in the session's runtime folder: $XDG_RUNTIME_DIR, else
// /run/user/<uid>, else /tmp.
std::string displayLockPath();

// Waits up to `limit` for the display's lock and holds it until the process
// ends. False when other processes held it all that time; true without a lock
// when no lock file can be made (nothing to take turns on).
bool lockDisplay(std::chrono::milliseconds limit);

}  // namespace velm::helper
