// The wlroots family as a module of its own (desktops/module.h).
#include "desktops/wlroots/wlroots_desktop.h"
#include "desktops/module.h"

extern "C" void velm_open_desktop(const velm::helper::desktops::DesktopRequest& request,
                                  velm::helper::desktops::Opening& opening) {
    opening = velm::helper::desktops::wlroots::openWlrootsDesktop(request);
}
