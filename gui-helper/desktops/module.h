// A Wayland desktop family (GNOME, KDE, the wlroots compositors) is a module
// of its own, loaded only when the session is that family's, so that a
// command on any other desktop never loads its libraries. The module shares
// the program's front end (die, the stop signal, the limits): the program
// exports its own symbols to it.
#pragma once

#include <string>

#include "desktops/desktop.h"

#define VELM_DESKTOP_ENTRY "velm_open_desktop"

// The family's desktop for `command` ("click", "move", "key", "type"), or
// nothing, with `why` set, when it cannot be had; it may also end the process
// with a line of its own. The caller owns what it returns.
using VelmDesktopEntry = velm::helper::desktops::Desktop* (*)(const std::string& command, std::string& why);
