#include "open_desktop.h"

#include <dlfcn.h>

#include <filesystem>
#include <string>

#include "desktops/family.h"
#include "desktops/module.h"
#include "desktops/x11/x11_desktop.h"
#include "front_end.h"

namespace velm::helper {

using desktops::Desktop;
using desktops::waylandDesktopNamed;

namespace {

// The entry of a desktop family's module, installed beside the program
// (VELM_HELPER_MODULE_DIR relative to it); dies when it cannot be loaded.
VelmDesktopEntry moduleEntry(std::string_view command, const std::string& family) {
    std::error_code error;
    const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", error);
    const std::string module =
        (program.parent_path() / VELM_HELPER_MODULE_DIR / ("velm-desktop-" + family + ".so")).lexically_normal();
    // Not closed again: the desktop's code runs until the process ends.
    void* handle = error ? nullptr : dlopen(module.c_str(), RTLD_NOW | RTLD_LOCAL);
    void* entry = handle ? dlsym(handle, VELM_DESKTOP_ENTRY) : nullptr;
    if (!entry) die(std::string(command) + ": cannot load the " + family + " desktop: " + (handle ? module : dlerror()));
    return reinterpret_cast<VelmDesktopEntry>(entry);
}

std::unique_ptr<Desktop> openFamily(std::string_view command, const std::string& family, std::string& why) {
    return std::unique_ptr<Desktop>(moduleEntry(command, family)(std::string(command), why));
}

}  // namespace

std::unique_ptr<Desktop> openSessionDesktop(std::string_view command, session::Session& session) {
    const std::string name(command);
    std::string why;
    if (session.type == session::SessionType::wayland) {
        if (waylandDesktopNamed("GNOME")) {
            auto desktop = openFamily(command, "gnome", why);
            if (!desktop) die(name + ": cannot reach the GNOME remote desktop: " + why);
            return desktop;
        }
        if (waylandDesktopNamed("KDE")) {
            auto desktop = openFamily(command, "kde", why);
            if (!desktop) die(name + ": " + why);
            return desktop;
        }
        // Any other compositor, through the wlroots protocols, when one answers.
        if (auto desktop = openFamily(command, "wlroots", why)) return desktop;
    }
    if (session.xConnection) return desktops::x11::openX11DesktopOn(std::move(session.xConnection), session.display);
    return desktops::x11::openX11Desktop();
}

}  // namespace velm::helper
