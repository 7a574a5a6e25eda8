// What the helper puts on a selection for a paste, on every desktop.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "desktops/desktop.h"

namespace velm::helper::desktops {

// The names our text goes under, most precise first; a reader takes the
// first it knows. (On X11, STRING is the text in Latin-1.)
inline constexpr std::array<std::string_view, 5> TEXT_TYPES = {"text/plain;charset=utf-8", "text/plain",
                                                               "UTF8_STRING", "TEXT", "STRING"};

// What keeps a typed text (often a password) out of clipboard histories,
// offered beside it: the password managers' hint, which Klipper, CopyQ from
// 8.0 and wl-clipboard's watchers (CLIPBOARD_STATE=sensitive) honour, and
// CopyQ's own mark, which is all that older CopyQ honours.
inline const SelectionContents SECRET_MARKS = {{"x-kde-passwordManagerHint", "secret"},
                                               {"application/x-copyq-hidden", "1"}};

// `text` under every text type, with the secret marks.
SelectionContents textSelection(const std::string& text);

// The text `contents` holds under the first of TEXT_TYPES it has; nothing
// when it has none.
std::optional<std::string> textOf(const SelectionContents& contents);

}  // namespace velm::helper::desktops
