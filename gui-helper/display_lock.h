// Helpers acting on one display take turns, so that two `type`s cannot paste
// each other's text or put a borrowed text back as the customer's. The lock
// is the session user's: every run takes it as that user (root becomes the
// user first), in a folder only that user can write to, so root's runs and
// the user's own exclude each other and nobody else can hold or plant it.
#pragma once

namespace velm::helper {

// Waits for the lock of the display this process acts on (WAYLAND_DISPLAY,
// else DISPLAY) and holds it until the process ends. The lock file lies in
// the first of $XDG_RUNTIME_DIR, /run/user/<uid> and $HOME that is a folder
// of this process's user, not a symbolic link, that no one else may write
// to (a hidden file in the home folder); with no such folder there is
// nothing to take turns on, and the call returns at once. The wait
// has no bound of its own (the caller sets one); false when it ended because
// a deferred stop signal arrived (STOP_SIGNAL).
bool lockDisplay();

}  // namespace velm::helper
