// The gnome family as a module of its own (desktops/module.h).
#include "desktops/gnome/gnome_desktop.h"
#include "desktops/module.h"

extern "C" void velm_open_desktop(const velm::helper::desktops::DesktopRequest& request,
                                  velm::helper::desktops::Opening& opening) {
    opening = velm::helper::desktops::gnome::openGnomeDesktop(request);
}
