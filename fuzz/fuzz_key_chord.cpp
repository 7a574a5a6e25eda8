// Key chords as the key command reads them: any bytes give either a chord of
// a named key with known modifiers, or a failure line of the key command.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "commands.h"
#include "fuzz_support.h"
#include "keycodes.h"
#include "text.h"

namespace {

using velm::fuzz::require;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string spec = velm::helper::lowerCase(std::string_view(reinterpret_cast<const char*>(data), size));
    const auto parsed = velm::helper::parseKeySpec(spec);
    if (!parsed) {
        require(parsed.error().rfind("key: ", 0) == 0);
        return 0;
    }
    const velm::helper::KeyChord chord = *parsed;

    // The key is the last piece between plus signs, and it names that code.
    const auto end = spec.find_last_not_of('+');
    require(end != std::string::npos);
    const auto from = spec.rfind('+', end) + 1;  // no plus sign: npos + 1 is 0
    const std::string key = spec.substr(from, end + 1 - from);
    const auto named = velm::helper::keycodes().find(key);
    require(named != velm::helper::keycodes().end() && named->second == chord.code);
    return 0;
}
