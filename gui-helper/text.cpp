#include "text.h"

#include <utf8proc.h>

namespace velm::helper {

namespace {

constexpr utf8proc_int32_t REPLACEMENT = 0xFFFD;

// Calls `each` with every code point of `bytes`; bytes that start no
// well-formed sequence come through as U+FFFD, one per byte.
template <typename Each>
void forEachCodePoint(std::string_view bytes, Each&& each) {
    const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(bytes.data());
    auto left = static_cast<utf8proc_ssize_t>(bytes.size());
    while (left > 0) {
        utf8proc_int32_t cp = 0;
        utf8proc_ssize_t used = utf8proc_iterate(p, left, &cp);
        if (used <= 0) {
            cp = REPLACEMENT;
            used = 1;
        }
        each(cp);
        p += used;
        left -= used;
    }
}

void append(std::string& out, utf8proc_int32_t cp) {
    utf8proc_uint8_t buf[4];
    const auto n = utf8proc_encode_char(cp, buf);
    out.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(n));
}

}  // namespace

std::string repairedUtf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    forEachCodePoint(bytes, [&](utf8proc_int32_t cp) { append(out, cp); });
    return out;
}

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

std::string escapedControls(std::string_view text) {
    static constexpr char HEX[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto b = static_cast<unsigned char>(text[i]);
        const auto next = i + 1 < text.size() ? static_cast<unsigned char>(text[i + 1]) : 0;
        if (b == '\n') {
            out += "\\n";
        } else if (b == '\r') {
            out += "\\r";
        } else if (b == '\t') {
            out += "\\t";
        } else if (b < 0x20 || b == 0x7F) {
            out += {'\\', 'x', HEX[b >> 4], HEX[b & 0xF]};
        } else if (b == 0xC2 && next >= 0x80 && next <= 0x9F) {  // U+0080..U+009F
            out += {'\\', 'u', '0', '0', HEX[next >> 4], HEX[next & 0xF]};
            ++i;
        } else {
            out += static_cast<char>(b);
        }
    }
    return out;
}

}  // namespace velm::helper
