#include "keycodes.h"

#include <linux/input-event-codes.h>

namespace velm::helper {

// clang-format off
const std::array<KeyName, 76> KEY_NAMES = {{
    // letters
    {"a", KEY_A}, {"b", KEY_B}, {"c", KEY_C}, {"d", KEY_D}, {"e", KEY_E}, {"f", KEY_F}, {"g", KEY_G}, {"h", KEY_H},
    {"i", KEY_I}, {"j", KEY_J}, {"k", KEY_K}, {"l", KEY_L}, {"m", KEY_M}, {"n", KEY_N}, {"o", KEY_O}, {"p", KEY_P},
    {"q", KEY_Q}, {"r", KEY_R}, {"s", KEY_S}, {"t", KEY_T}, {"u", KEY_U}, {"v", KEY_V}, {"w", KEY_W}, {"x", KEY_X},
    {"y", KEY_Y}, {"z", KEY_Z},
    // digits
    {"0", KEY_0}, {"1", KEY_1}, {"2", KEY_2}, {"3", KEY_3}, {"4", KEY_4}, {"5", KEY_5}, {"6", KEY_6}, {"7", KEY_7},
    {"8", KEY_8}, {"9", KEY_9},
    // punctuation
    {"minus", KEY_MINUS}, {"equal", KEY_EQUAL}, {"leftbracket", KEY_LEFTBRACE}, {"rightbracket", KEY_RIGHTBRACE},
    {"backslash", KEY_BACKSLASH}, {"semicolon", KEY_SEMICOLON}, {"quote", KEY_APOSTROPHE}, {"comma", KEY_COMMA},
    {"period", KEY_DOT}, {"slash", KEY_SLASH}, {"grave", KEY_GRAVE},
    // editing and white space; return and enter are both the main Return key
    {"return", KEY_ENTER}, {"enter", KEY_ENTER}, {"tab", KEY_TAB}, {"space", KEY_SPACE}, {"delete", KEY_BACKSPACE},
    {"backspace", KEY_BACKSPACE}, {"forwarddelete", KEY_DELETE}, {"escape", KEY_ESC}, {"esc", KEY_ESC},
    // navigation
    {"left", KEY_LEFT}, {"right", KEY_RIGHT}, {"down", KEY_DOWN}, {"up", KEY_UP}, {"home", KEY_HOME},
    {"end", KEY_END}, {"pageup", KEY_PAGEUP}, {"pagedown", KEY_PAGEDOWN},
    // function keys
    {"f1", KEY_F1}, {"f2", KEY_F2}, {"f3", KEY_F3}, {"f4", KEY_F4}, {"f5", KEY_F5}, {"f6", KEY_F6}, {"f7", KEY_F7},
    {"f8", KEY_F8}, {"f9", KEY_F9}, {"f10", KEY_F10}, {"f11", KEY_F11}, {"f12", KEY_F12},
}};
// clang-format on

KeyTable buildKeycodes() {
    KeyTable table;
    for (const auto& [name, code] : KEY_NAMES) table.emplace(name, code);
    return table;
}

const KeyTable& keycodes() {
    static const KeyTable table = buildKeycodes();
    return table;
}


}  // namespace velm::helper
