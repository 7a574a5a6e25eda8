// Unicode text operations of the helper, on UTF-8 strings (utf8proc).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace velm::helper {

// Unicode lower-case mapping, code point by code point.
std::string lowerCase(std::string_view text);

// Number of user-perceived characters (extended grapheme clusters).
std::size_t graphemeCount(std::string_view text);

}  // namespace velm::helper
