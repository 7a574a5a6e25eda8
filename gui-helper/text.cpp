#include "text.h"

#include <utf8proc.h>

#include "common/utf8.h"

namespace velm::helper {

namespace {

// Calls `each` with every code point of `bytes`; bytes that start no
// well-formed sequence come through as U+FFFD, one per byte.
template <typename Each>
void forEachCodePoint(std::string_view bytes, Each&& each) {
    while (!bytes.empty()) {
        const CodePoint cp = firstCodePoint(bytes);
        each(static_cast<utf8proc_int32_t>(cp.value));
        bytes.remove_prefix(cp.size);
    }
}

void append(std::string& out, utf8proc_int32_t cp) { appendUtf8(out, static_cast<char32_t>(cp)); }

}  // namespace

std::string lowerCase(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    forEachCodePoint(text, [&](utf8proc_int32_t cp) {
        // Capital I with dot above is the one letter whose full lower-case
        // mapping has two code points; utf8proc maps it to a bare i.
        if (cp == 0x0130) {
            append(out, 'i');
            append(out, 0x0307);
        } else {
            append(out, utf8proc_tolower(cp));
        }
    });
    return out;
}

std::size_t graphemeCount(std::string_view text) {
    std::size_t count = 0;
    utf8proc_int32_t previous = -1;
    utf8proc_int32_t state = 0;
    forEachCodePoint(text, [&](utf8proc_int32_t cp) {
        if (previous < 0 || utf8proc_grapheme_break_stateful(previous, cp, &state)) ++count;
        previous = cp;
    });
    return count;
}

}  // namespace velm::helper
