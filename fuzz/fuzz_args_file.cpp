// Argument resolution: the same bytes as an args file and as a command line.
// An args file of valid UTF-8 gives exactly its lines; the command line gives
// its words unchanged.
#include <cstdint>
#include <string>
#include <string_view>

#include "common/utf8.h"
#include "front_end.h"
#include "fuzz_support.h"

namespace {

using velm::fuzz::require;
using velm::helper::Args;

// The lines joined again: what splitArgsLines took apart, its final line feed aside.
void requireLinesOf(const Args& lines, std::string_view text) {
    std::string joined;
    for (const auto& line : lines) {
        require(line.find('\n') == std::string::npos);
        joined += line;
        joined += '\n';
    }
    if (!text.empty() && text.back() != '\n' && !joined.empty()) joined.pop_back();
    require(joined == text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    requireLinesOf(velm::helper::splitArgsLines(text), text);

    std::string path = velm::fuzz::writeScratch(text);
    const bool utf8 = velm::isValidUtf8(text);
    const auto read = velm::helper::readUtf8File(path);
    require(read.has_value() == utf8);
    if (utf8) {
        require(*read == text);
        // Only a file that cannot be read ends the process.
        char* fileArgv[] = {const_cast<char*>("velm-gui-helper"), const_cast<char*>("--args-file"), path.data(),
                            nullptr};
        requireLinesOf(velm::helper::resolveArgs(3, fileArgv), text);
    }

    // The bytes as a command line: words end at NUL.
    std::vector<std::string> words;
    for (std::string_view rest = text; !rest.empty();) {
        const auto end = rest.find('\0');
        words.emplace_back(rest.substr(0, end));
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    }
    if (!words.empty() && words.front() == "--args-file") return 0;  // names a file: covered above
    std::vector<char*> argv{const_cast<char*>("velm-gui-helper")};
    for (auto& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    require(velm::helper::resolveArgs(static_cast<int>(words.size() + 1), argv.data()) == words);
    return 0;
}
