#include "backend.h"

#include <string>

#include "desktop_names.h"
#include "front_end.h"
#include "gnome_desktop.h"
#include "kde_desktop.h"
#include "wlroots_desktop.h"
#include "x11_desktop.h"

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

// Any other compositor, through the wlroots protocols; nothing when none answers.
std::unique_ptr<Desktop> openWlroots(std::string_view command) {
    auto connection = wayland::Connection::open(CONNECT_LIMIT);
    if (!connection) return nullptr;
    auto opened = wlroots::openWlrootsDesktop(std::move(connection), needsOf(command));
    if (auto* missing = std::get_if<std::string>(&opened))
        die(std::string(command) + ": this desktop offers " + *missing);
    return std::move(std::get<std::unique_ptr<Desktop>>(opened));
}

}  // namespace

std::unique_ptr<Desktop> openSessionDesktop(std::string_view command, session::Session& session) {
    const std::string name(command);
    std::string why;
    if (session.type == session::SessionType::wayland) {
        if (waylandDesktopNamed("GNOME")) {
            auto desktop = openGnomeDesktop(name, why);
            if (!desktop) die(name + ": cannot reach the GNOME remote desktop: " + why);
            return desktop;
        }
        if (waylandDesktopNamed("KDE")) {
            auto desktop = openKdeDesktop(name, why);
            if (!desktop) die(name + ": " + why);
            return desktop;
        }
        if (auto desktop = openWlroots(command)) return desktop;
    }
    if (session.xConnection) return openX11DesktopOn(std::move(session.xConnection), session.display);
    return openX11Desktop();
}

}  // namespace velm::helper
