// UTF-8 as both programs read and write it: the one test of well-formedness,
// and text made safe to show as one line of a terminal.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace velm {

// True when every byte belongs to a well-formed UTF-8 sequence (no overlong
// forms, no surrogates, nothing above U+10FFFF).
bool isValidUtf8(std::string_view bytes);

// The code point at the front of `bytes` (not empty) and the bytes it takes;
// a byte that starts no well-formed sequence reads as U+FFFD, one byte long.
struct CodePoint {
    char32_t value;
    std::size_t size;
};
CodePoint firstCodePoint(std::string_view bytes);

// `value` written as UTF-8 onto the end of `out`.
void appendUtf8(std::string& out, char32_t value);

// The text with each byte that starts no well-formed sequence replaced by U+FFFD.
std::string repairedUtf8(std::string_view bytes);

// The text made safe to show on one line: control characters (C0, DEL, C1)
// written as \n, \r, \t, \xHH or \u00HH; every other byte unchanged.
std::string escapedControls(std::string_view text);

// A line for a reader's terminal, whoever wrote `text`: well-formed UTF-8
// with its control characters escaped, so it stays one line and drives
// nothing.
std::string oneLine(std::string_view text);

// The last line of `text` that holds more than blanks (a program's last word,
// such as why it failed), without its line end; empty when there is none.
std::string_view lastLine(std::string_view text);

}  // namespace velm
