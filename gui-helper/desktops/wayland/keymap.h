// The keymap a virtual keyboard announces: the seat's own, so key codes keep
// naming positions through the customer's layout (as on X11) and the layout
// the customer's applications see stays theirs; a small US one for a seat
// without a keyboard.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "common/unique_fd.h"
#include "desktops/wayland/connection.h"

namespace velm::helper::desktops::wayland {

class Seat;

struct Keymap {
    UniqueFd fd;             // the keymap text, NUL included, for the compositor to map
    std::uint32_t size = 0;  // its size in bytes
};

// The keymap the seat's keyboard announces to a client; nothing when the
// seat has no keyboard, announces none, or does not answer within `limit`.
std::optional<Keymap> seatKeymap(Connection& connection, const Seat& seat, std::chrono::milliseconds limit);

// The customer's keymap: the seat's, remembered in the runtime folder for
// the runs in between, when the seat has a keyboard but none of them is the
// current one (a wlroots seat has none after the helper's own keyboard went,
// until the customer presses a key again); nothing when neither is there.
std::optional<Keymap> customerKeymap(Connection& connection, const Seat& seat, std::chrono::milliseconds limit);

// The text of `keymap`, NUL included, when its file holds at least its size
// (at most 1 MiB); nothing otherwise.
std::optional<std::string> keymapText(const Keymap& keymap);

// US positions for the keys the helper sends (its key table, Insert and the
// left-hand modifiers), in a sealed memfd; nothing when no memfd can be made.
std::optional<Keymap> fallbackKeymap();

}  // namespace velm::helper::desktops::wayland
