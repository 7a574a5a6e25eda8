// Unicode text operations of the helper, on UTF-8 strings (utf8proc).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace velm::helper {

// The text with each byte that starts no well-formed sequence replaced by U+FFFD.
std::string repairedUtf8(std::string_view bytes);

// Unicode lower-case mapping, code point by code point.
std::string lowerCase(std::string_view text);

// The text made safe to show on one line: control characters (C0, DEL, C1)
// written as \n, \r, \t, \xHH or \u00HH; every other byte unchanged.
std::string escapedControls(std::string_view text);

// Number of user-perceived characters (extended grapheme clusters).
std::size_t graphemeCount(std::string_view text);

}  // namespace velm::helper
