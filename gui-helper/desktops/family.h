// Which desktop a Wayland session runs, as its environment names it.
#pragma once

#include <cstdlib>
#include <string_view>

namespace velm::helper::desktops {

// True when WAYLAND_DISPLAY is set and `name` ("GNOME", "KDE") is among the
// colon-separated names of XDG_CURRENT_DESKTOP, such as "ubuntu:GNOME".
inline bool waylandDesktopNamed(std::string_view name) {
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    const char* names = std::getenv("XDG_CURRENT_DESKTOP");
    if (!wayland || !*wayland || !names) return false;
    std::string_view rest(names);
    for (;;) {
        const auto colon = rest.find(':');
        if (rest.substr(0, colon) == name) return true;
        if (colon == std::string_view::npos) return false;
        rest.remove_prefix(colon + 1);
    }
}

}  // namespace velm::helper::desktops
