// The keyboard layout a virtual keyboard announces: evdev rules, pc105, "us",
// so key codes name physical positions as they do on X11.
#pragma once

#include <cstdint>
#include <optional>

#include "unique_fd.h"

namespace velm::wayland {

struct Keymap {
    UniqueFd fd;             // a sealed memfd holding the keymap text, NUL included
    std::uint32_t size = 0;  // its size in bytes
    // Modifier masks of the layout, for the depressed-modifiers word.
    std::uint32_t shift = 0;
    std::uint32_t control = 0;
    std::uint32_t alt = 0;
    std::uint32_t super = 0;
};

// Nothing when xkbcommon cannot compile the layout or no memfd can be made.
std::optional<Keymap> usKeymap();

}  // namespace velm::wayland
