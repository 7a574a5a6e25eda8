#include "desktops/family.h"

namespace velm::helper::desktops {

namespace {

bool named(std::string_view names, std::string_view name) {
    for (;;) {
        const auto colon = names.find(':');
        if (names.substr(0, colon) == name) return true;
        if (colon == std::string_view::npos) return false;
        names.remove_prefix(colon + 1);
    }
}

}  // namespace

Family familyOf(bool wayland, std::string_view currentDesktop) {
    if (!wayland) return Family::x11;
    if (named(currentDesktop, "GNOME")) return Family::gnome;
    if (named(currentDesktop, "KDE")) return Family::kde;
    return Family::wlroots;
}

const char* familyName(Family family) {
    switch (family) {
        case Family::gnome: return "gnome";
        case Family::kde: return "kde";
        case Family::wlroots: return "wlroots";
        case Family::x11: break;
    }
    return "x11";
}

}  // namespace velm::helper::desktops
