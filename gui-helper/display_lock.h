// Helpers acting on one display take turns, so that two `type`s cannot paste
// each other's text or put a borrowed text back as the customer's. The lock
// is the session user's: every run takes it as that user (root becomes the
// user first), in a folder only that user can write to, so root's runs and
// the user's own exclude each other and nobody else can hold or plant it.
#pragma once

#include <string>

namespace velm::helper {

// The lock file of the display this process acts on (WAYLAND_DISPLAY, else
// DISPLAY), in the first of $XDG_RUNTIME_DIR, /run/user/<uid> and $HOME that
// is a folder of this process's user, not a symbolic link, that no one else
// may write to (a hidden file in the home folder); "" when there is none.
std::string displayLockPath();

// Waits for the display's lock and holds it until the process ends; at once
// when there is no folder to keep it in (nothing to take turns on). The wait
// has no bound of its own (the caller sets one); false when it ended because
// a deferred stop signal arrived (STOP_SIGNAL).
bool lockDisplay();

}  // namespace velm::helper
