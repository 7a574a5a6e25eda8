#include "common/utf8.h"

#include <utf8proc.h>

namespace velm {

namespace {

constexpr char32_t REPLACEMENT = 0xFFFD;

}  // namespace

bool isValidUtf8(std::string_view bytes) {
    const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(bytes.data());
    auto left = static_cast<utf8proc_ssize_t>(bytes.size());
    while (left > 0) {
        utf8proc_int32_t codepoint = 0;
        const utf8proc_ssize_t used = utf8proc_iterate(p, left, &codepoint);
        if (used <= 0 || codepoint < 0) return false;
        p += used;
        left -= used;
    }
    return true;
}

CodePoint firstCodePoint(std::string_view bytes) {
    utf8proc_int32_t cp = 0;
    const utf8proc_ssize_t used = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(bytes.data()),
                                                   static_cast<utf8proc_ssize_t>(bytes.size()), &cp);
    if (used <= 0 || cp < 0) return {REPLACEMENT, 1};
    return {static_cast<char32_t>(cp), static_cast<std::size_t>(used)};
}

void appendUtf8(std::string& out, char32_t value) {
    utf8proc_uint8_t buf[4];
    const auto n = utf8proc_encode_char(static_cast<utf8proc_int32_t>(value), buf);
    out.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(n));
}

std::string repairedUtf8(std::string_view bytes) {
    if (isValidUtf8(bytes)) return std::string(bytes);
    std::string out;
    out.reserve(bytes.size());
    while (!bytes.empty()) {
        const CodePoint cp = firstCodePoint(bytes);
        appendUtf8(out, cp.value);
        bytes.remove_prefix(cp.size);
    }
    return out;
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

std::string oneLine(std::string_view text) { return escapedControls(repairedUtf8(text)); }

std::string_view lastLine(std::string_view text) {
    for (;;) {
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
        if (text.empty()) return {};
        const auto lf = text.find_last_of('\n');
        const std::string_view last = lf == std::string_view::npos ? text : text.substr(lf + 1);
        if (last.find_first_not_of(" \t\r") != std::string_view::npos) return last;
        text.remove_suffix(last.size());
    }
}

}  // namespace velm
