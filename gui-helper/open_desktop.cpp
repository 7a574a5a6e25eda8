#include "open_desktop.h"

#include <string>

#include "common/module.h"
#include "desktops/family.h"
#include "desktops/module.h"
#include "desktops/x11/x11_desktop.h"
#include "front_end.h"

namespace velm::helper {

std::unique_ptr<desktops::Desktop> openSessionDesktop(const desktops::DesktopRequest& request,
                                                      session::Session& session) {
    using namespace desktops;
    const Family family = familyOf(session.type == session::SessionType::wayland, session.currentDesktop);
    if (family != Family::x11) {
        // The family's module, installed beside the program (VELM_HELPER_MODULE_DIR relative to it).
        const std::string module = std::string(VELM_HELPER_MODULE_DIR) + "/velm-desktop-" + familyName(family) + ".so";
        const auto entry = loadBesideProgram(module, VELM_DESKTOP_ENTRY, false);
        if (!entry)
            die(request.command + ": cannot load the " + familyName(family) + " desktop: " + entry.error());
        Opening opening;
        reinterpret_cast<ModuleEntry>(*entry)(request, opening);
        if (opening.desktop) return std::move(opening.desktop);
        if (!opening.why.empty()) die(request.command + ": " + opening.why);
        // No compositor answered: the session's X display, if it has one.
    }
    if (session.xConnection) return x11::openX11DesktopOn(request, std::move(session.xConnection), session.display);
    return x11::openX11Desktop(request);
}

}  // namespace velm::helper
