// The key-name table: each name is a key position of the US ANSI keyboard,
// given by its Linux input event code (the code the kernel reports for that
// key; X servers with evdev keymaps number it 8 higher).
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "desktops/desktop.h"

namespace velm::helper {

using desktops::Modifiers;

struct KeyName {
    std::string_view name;
    std::uint16_t code;
};

// The fixed list the table is built from.
extern const std::array<KeyName, 76> KEY_NAMES;

using KeyTable = std::map<std::string, std::uint16_t, std::less<>>;

KeyTable buildKeycodes();

// The table, built from KEY_NAMES at its first use. Not a global object: a
// desktop module carries its own copy of this code, and a second constructor
// run at its loading would empty the program's table.
const KeyTable& keycodes();

// The Linux codes of the left-hand keys of `modifiers`, in pressing order:
// control, option, shift, command.
std::vector<std::uint16_t> modifierKeyCodes(Modifiers modifiers);

// One key of a chord as single key events: the modifiers go down before the
// key and come up after it, in reverse order. `event(code, down)` sends one.
template <class Event>
void chordEvents(std::uint16_t code, bool down, const std::vector<std::uint16_t>& modifiers, Event&& event) {
    if (down) {
        for (auto m : modifiers) event(m, true);
        event(code, true);
    } else {
        event(code, false);
        for (auto m = modifiers.rbegin(); m != modifiers.rend(); ++m) event(*m, false);
    }
}

}  // namespace velm::helper
