// Key positions: the helper's key codes (ANSI-keyboard virtual codes) as Linux
// input event codes, whose X keycode is the event code + 8 on evdev keymaps.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace velm::helper::x11 {

inline constexpr std::uint8_t EVDEV_TO_X_KEYCODE = 8;

inline constexpr std::uint16_t KEY_LEFTCTRL = 29;
inline constexpr std::uint16_t KEY_LEFTSHIFT = 42;
inline constexpr std::uint16_t KEY_LEFTALT = 56;
inline constexpr std::uint16_t KEY_INSERT = 110;
inline constexpr std::uint16_t KEY_LEFTMETA = 125;

// The Linux input event code of a key code, or nothing for a code no key name uses.
std::optional<std::uint16_t> evdevCode(std::uint16_t keyCode);

// Every key code the table knows (for checks against other tables).
std::vector<std::uint16_t> knownKeyCodes();

// The modifier keys a flags word asks for, in pressing order (control, option,
// shift, command); fn and unknown bits give no key.
std::vector<std::uint16_t> modifierEvdevCodes(std::uint32_t flags);

}  // namespace velm::helper::x11
