#include "desktops/desktop.h"

#include <cstdlib>

namespace velm::helper::desktops {

Needs needsOf(std::string_view command) {
    Needs needs;
    needs.pointer = command == "click" || command == "move";
    needs.keyboard = command == "key" || command == "type";
    needs.clipboard = command == "type";
    return needs;
}

void DesktopRequest::failWith(const std::string& why) const {
    if (fail) fail(command + ": " + why);
    // A request without a way to fail has nothing to give back either.
    std::abort();
}

}  // namespace velm::helper::desktops
