// Keeps the clipboard's restored contents offered after the helper has
// exited. Mutter's clipboard manager would bring back one type of them only,
// so a detached process with a session of its own offers every type on, and
// ends once another program (a later `type` included) has taken the
// clipboard, or the session bus has gone. Its remote desktop session is never
// started: no input devices, nothing shown as shared.
#pragma once

#include "desktops/desktop.h"

namespace velm::helper::desktops::gnome {

// The process name a keeper shows (/proc/PID/comm).
inline constexpr const char* KEEPER_NAME = "velm-gnome-keep";

// Starts the keeper for `contents`. True once it holds the clipboard.
bool startClipboardKeeper(const SelectionContents& contents);

}  // namespace velm::helper::desktops::gnome
