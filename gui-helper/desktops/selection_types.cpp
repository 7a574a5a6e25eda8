#include "desktops/selection_types.h"

namespace velm::helper::desktops {

SelectionContents textSelection(const std::string& text) {
    SelectionContents contents;
    for (const auto type : TEXT_TYPES) contents.push_back({std::string(type), text});
    contents.insert(contents.end(), SECRET_MARKS.begin(), SECRET_MARKS.end());
    return contents;
}

std::optional<std::string> textOf(const SelectionContents& contents) {
    for (const auto type : TEXT_TYPES)
        for (const auto& item : contents)
            if (item.type == type) return item.bytes;
    return std::nullopt;
}

}  // namespace velm::helper::desktops
