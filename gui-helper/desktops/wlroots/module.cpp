#include <chrono>

#include "desktops/module.h"
#include "desktops/wlroots/wlroots_desktop.h"
#include "front_end.h"

namespace {

// A compositor that has not listed its globals by then is taken as absent.
constexpr std::chrono::milliseconds CONNECT_LIMIT{3000};

velm::helper::desktops::wlroots::Needs needsOf(const std::string& command) {
    velm::helper::desktops::wlroots::Needs needs;
    needs.pointer = command == "click" || command == "move";
    needs.keyboard = command == "key" || command == "type";
    needs.clipboard = command == "type";
    return needs;
}

}  // namespace

// Nothing, with `why` empty, when no compositor answers at WAYLAND_DISPLAY.
extern "C" velm::helper::desktops::Desktop* velm_open_desktop(const std::string& command, std::string& why) {
    auto connection = velm::helper::desktops::wayland::Connection::open(CONNECT_LIMIT);
    if (!connection) return nullptr;
    auto opened = velm::helper::desktops::wlroots::openWlrootsDesktop(std::move(connection), needsOf(command));
    if (auto* missing = std::get_if<std::string>(&opened)) velm::helper::die(command + ": this desktop offers " + *missing);
    (void)why;
    return std::get<std::unique_ptr<velm::helper::desktops::Desktop>>(opened).release();
}
