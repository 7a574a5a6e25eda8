#include <chrono>

#include "desktop_module.h"
#include "front_end.h"
#include "wlroots_desktop.h"

namespace {

// A compositor that has not listed its globals by then is taken as absent.
constexpr std::chrono::milliseconds CONNECT_LIMIT{3000};

velm::helper::wlroots::Needs needsOf(const std::string& command) {
    velm::helper::wlroots::Needs needs;
    needs.pointer = command == "click" || command == "move";
    needs.keyboard = command == "key" || command == "type";
    needs.clipboard = command == "type";
    return needs;
}

}  // namespace

// Nothing, with `why` empty, when no compositor answers at WAYLAND_DISPLAY.
extern "C" velm::helper::Desktop* velm_open_desktop(const std::string& command, std::string& why) {
    auto connection = velm::wayland::Connection::open(CONNECT_LIMIT);
    if (!connection) return nullptr;
    auto opened = velm::helper::wlroots::openWlrootsDesktop(std::move(connection), needsOf(command));
    if (auto* missing = std::get_if<std::string>(&opened)) velm::helper::die(command + ": this desktop offers " + *missing);
    (void)why;
    return std::get<std::unique_ptr<velm::helper::Desktop>>(opened).release();
}
