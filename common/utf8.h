// Strict UTF-8: the one test of well-formedness both programs use.
#pragma once

#include <string_view>

namespace velm {

// True when every byte belongs to a well-formed UTF-8 sequence (no overlong
// forms, no surrogates, nothing above U+10FFFF).
bool isValidUtf8(std::string_view bytes);

}  // namespace velm
