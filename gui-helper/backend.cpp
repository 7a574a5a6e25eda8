#include "backend.h"

#include <string>

#include "front_end.h"
#include "session_user.h"
#include "wlroots_desktop.h"

namespace velm::helper {

namespace {

// A compositor that has not listed its globals by then is taken as absent.
constexpr std::chrono::milliseconds CONNECT_LIMIT{3000};

wlroots::Needs needsOf(std::string_view command) {
    wlroots::Needs needs;
    needs.pointer = command == "click" || command == "move";
    needs.keyboard = command == "key" || command == "type";
    needs.clipboard = command == "type";
    return needs;
}

}  // namespace

std::unique_ptr<Desktop> openWaylandDesktop(std::string_view command) {
    // Everything from here on, the clipboard keeper included, is the session user's.
    if (const auto uid = wayland::userToBecome(); uid && !wayland::becomeUser(*uid))
        die(std::string(command) + ": cannot act as the session's user " + std::to_string(*uid));
    auto connection = wayland::Connection::open(CONNECT_LIMIT);
    if (!connection) return nullptr;
    auto opened = wlroots::openWlrootsDesktop(std::move(connection), needsOf(command));
    if (auto* missing = std::get_if<std::string>(&opened))
        die(std::string(command) + ": this desktop offers " + *missing);
    return std::move(std::get<std::unique_ptr<Desktop>>(opened));
}

}  // namespace velm::helper
