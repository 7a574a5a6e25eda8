// What a desktop that only knows text does with whole selections: it saves
// and restores their text alone.
#include "desktop.h"

#include <algorithm>
#include <array>
#include <string_view>

namespace velm::helper {

namespace {

// The type under which a text-only desktop hands out what it read.
constexpr std::string_view TEXT_TYPE = "text/plain;charset=utf-8";
constexpr std::array<std::string_view, 5> TEXT_TYPES = {TEXT_TYPE, "UTF8_STRING", "text/plain", "TEXT", "STRING"};

}  // namespace

Result<SelectionContents> Desktop::saveSelection(Selection which, std::size_t budget) {
    auto text = selectionText(which);
    if (!text) return SelectionContents{};
    if (text->size() > budget) return selectionsTooLarge();
    return SelectionContents{{std::string(TEXT_TYPE), std::move(*text)}};
}

void Desktop::restoreSelection(Selection which, const SelectionContents& contents) {
    for (const auto type : TEXT_TYPES) {
        const auto item = std::find_if(contents.begin(), contents.end(), [&](const auto& i) { return i.type == type; });
        if (item != contents.end()) return setSelectionText(which, item->bytes);
    }
    setSelectionText(which, std::nullopt);
}

PasteOutcome Desktop::pasteOutcome() { return pasteTakenOver() ? PasteOutcome::takenOver : PasteOutcome::pasted; }

}  // namespace velm::helper
