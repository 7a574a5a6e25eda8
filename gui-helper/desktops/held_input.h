// The keys and buttons a desktop has pressed and not released: every way out
// of a command releases them, on every desktop.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "desktops/desktop.h"

namespace velm::helper::desktops {

// The Linux codes of the left-hand keys of `modifiers`, in pressing order:
// control, option, shift, command.
std::vector<std::uint16_t> modifierKeyCodes(Modifiers modifiers);

class HeldInput {
public:
    // How the desktop sends one key or button event (a Linux input code).
    using Send = std::function<void(std::uint32_t code, bool down)>;
    HeldInput(Send sendKey, Send sendButton) : sendKey_(std::move(sendKey)), sendButton_(std::move(sendButton)) {}

    // Notes the event, then sends it: a desktop that works out state from
    // what is held (the modifiers) sees it as it is after the event.
    void key(std::uint16_t code, bool down);
    void button(std::uint32_t code, bool down);
    // A key with modifier keys held for it: they go down before the key and
    // come up after it, in reverse order.
    void chord(std::uint16_t code, bool down, const std::vector<std::uint16_t>& modifierKeys);
    void chord(std::uint16_t code, bool down, Modifiers modifiers) { chord(code, down, modifierKeyCodes(modifiers)); }
    // Every held key and then every held button up, the last pressed first.
    void releaseAll();

    const std::vector<std::uint16_t>& keys() const { return keys_; }
    bool empty() const { return keys_.empty() && buttons_.empty(); }

private:
    Send sendKey_;
    Send sendButton_;
    std::vector<std::uint16_t> keys_;
    std::vector<std::uint32_t> buttons_;
};

}  // namespace velm::helper::desktops
