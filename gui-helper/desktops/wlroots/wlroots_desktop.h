// The desktop of a wlroots compositor (sway and its family): a virtual pointer
// on the output layout, a virtual keyboard with the seat's own keymap, and the
// selections through data control.
#pragma once

#include <memory>
#include <string>
#include <variant>

#include "desktops/desktop.h"
#include "desktops/wayland/connection.h"

namespace velm::helper::desktops::wlroots {

// What a command will use; only these devices are created.
struct Needs {
    bool pointer = false;
    bool keyboard = false;
    bool clipboard = false;
};

// The desktop on `connection`, or what the compositor lacks, in words that
// follow "this desktop offers ": "no pointer control", "no keyboard control",
// "no clipboard control".
std::variant<std::unique_ptr<Desktop>, std::string> openWlrootsDesktop(std::unique_ptr<wayland::Connection> connection,
                                                                      const Needs& needs);

}  // namespace velm::helper::desktops::wlroots
