// The key-name table: each name is a key position of the US ANSI keyboard,
// given by its virtual key code; the desktop layer translates the code.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

namespace velm::helper {

struct KeyName {
    std::string_view name;
    std::uint16_t code;
};

// The fixed list the table is built from.
extern const std::array<KeyName, 76> KEY_NAMES;

using KeyTable = std::map<std::string, std::uint16_t, std::less<>>;

// Built from KEY_NAMES at every start, then left unchanged.
extern KeyTable KEYCODES;

KeyTable buildKeycodes();

}  // namespace velm::helper
