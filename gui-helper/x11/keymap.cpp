#include "keymap.h"

#include <array>
#include <utility>

#include "desktop.h"

namespace velm::helper::x11 {

namespace {

// Key code → Linux event code for the 76 key names (73 distinct positions).
constexpr std::array<std::pair<std::uint16_t, std::uint16_t>, 73> TABLE{{
    // Letters
    {0, 30}, {11, 48}, {8, 46}, {2, 32}, {14, 18}, {3, 33}, {5, 34}, {4, 35}, {34, 23}, {38, 36},
    {40, 37}, {37, 38}, {46, 50}, {45, 49}, {31, 24}, {35, 25}, {12, 16}, {15, 19}, {1, 31}, {17, 20},
    {32, 22}, {9, 47}, {13, 17}, {7, 45}, {16, 21}, {6, 44},
    // Digits
    {29, 11}, {18, 2}, {19, 3}, {20, 4}, {21, 5}, {23, 6}, {22, 7}, {26, 8}, {28, 9}, {25, 10},
    // Punctuation
    {27, 12}, {24, 13}, {33, 26}, {30, 27}, {42, 43}, {41, 39}, {39, 40}, {43, 51}, {47, 52},
    {44, 53}, {50, 41},
    // Editing and white space: return/enter, tab, space, delete/backspace, forward delete, escape
    {36, 28}, {48, 15}, {49, 57}, {51, 14}, {117, 111}, {53, 1},
    // Navigation
    {123, 105}, {124, 106}, {125, 108}, {126, 103}, {115, 102}, {119, 107}, {116, 104}, {121, 109},
    // Function keys
    {122, 59}, {120, 60}, {99, 61}, {118, 62}, {96, 63}, {97, 64}, {98, 65}, {100, 66}, {101, 67},
    {109, 68}, {103, 87}, {111, 88},
}};

}  // namespace

std::optional<std::uint16_t> evdevCode(std::uint16_t keyCode) {
    for (const auto& [code, evdev] : TABLE)
        if (code == keyCode) return evdev;
    return std::nullopt;
}

std::vector<std::uint16_t> knownKeyCodes() {
    std::vector<std::uint16_t> codes;
    for (const auto& entry : TABLE) codes.push_back(entry.first);
    return codes;
}

std::vector<std::uint16_t> modifierEvdevCodes(std::uint32_t flags) {
    std::vector<std::uint16_t> keys;
    if (flags & FLAG_CONTROL) keys.push_back(KEY_LEFTCTRL);
    if (flags & FLAG_OPTION) keys.push_back(KEY_LEFTALT);
    if (flags & FLAG_SHIFT) keys.push_back(KEY_LEFTSHIFT);
    if (flags & FLAG_COMMAND) keys.push_back(KEY_LEFTMETA);
    return keys;
}

}  // namespace velm::helper::x11
