#include "desktops/held_input.h"

#include <linux/input-event-codes.h>

#include <algorithm>
#include <utility>

namespace velm::helper::desktops {

std::vector<std::uint16_t> modifierKeyCodes(Modifiers modifiers) {
    // Pressing order: control, option, shift, command.
    constexpr std::pair<Modifier, std::uint16_t> KEYS[] = {
        {Modifier::control, KEY_LEFTCTRL},
        {Modifier::option, KEY_LEFTALT},
        {Modifier::shift, KEY_LEFTSHIFT},
        {Modifier::command, KEY_LEFTMETA},
    };
    std::vector<std::uint16_t> codes;
    for (const auto& [modifier, code] : KEYS)
        if (modifiers.has(modifier)) codes.push_back(code);
    return codes;
}

void HeldInput::key(std::uint16_t code, bool down) {
    if (down) keys_.push_back(code);
    else std::erase(keys_, code);
    sendKey_(code, down);
}

void HeldInput::button(std::uint32_t code, bool down) {
    if (down) buttons_.push_back(code);
    else std::erase(buttons_, code);
    sendButton_(code, down);
}

void HeldInput::chord(std::uint16_t code, bool down, const std::vector<std::uint16_t>& modifierKeys) {
    if (down) {
        for (const auto m : modifierKeys) key(m, true);
        key(code, true);
    } else {
        key(code, false);
        for (auto m = modifierKeys.rbegin(); m != modifierKeys.rend(); ++m) key(*m, false);
    }
}

void HeldInput::releaseAll() {
    while (!keys_.empty()) key(keys_.back(), false);
    while (!buttons_.empty()) button(buttons_.back(), false);
}

}  // namespace velm::helper::desktops
