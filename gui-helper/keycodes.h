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


namespace velm::helper {

struct KeyName {
    std::string_view name;
    std::uint16_t code;
};

// The fixed list the table is built from.
extern const std::array<KeyName, 76> KEY_NAMES;

using KeyTable = std::map<std::string, std::uint16_t, std::less<>>;

KeyTable buildKeycodes();

// The table, built from KEY_NAMES at its first use.
const KeyTable& keycodes();

}  // namespace velm::helper
