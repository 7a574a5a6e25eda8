// Coordinates of click and move: whatever is accepted is a finite number that
// reads back exactly from the text the helper prints for it.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "commands.h"
#include "fuzz_support.h"

using velm::fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const auto value = velm::helper::parseCoordinate(text);
    if (!value) return 0;
    require(std::isfinite(*value));
    require(!text.empty() && text.find('\0') == std::string::npos);

    const std::string printed = velm::helper::formatCoordinate(*value);
    const auto again = velm::helper::parseCoordinate(printed);
    require(again.has_value() && std::memcmp(&*again, &*value, sizeof(double)) == 0);
    require(velm::helper::formatCoordinate(*again) == printed);
    return 0;
}
