#include "desktops/gnome/gnome_desktop.h"
#include "desktops/module.h"

extern "C" velm::helper::desktops::Desktop* velm_open_desktop(const std::string& command, std::string& why) {
    return velm::helper::desktops::gnome::openGnomeDesktop(command, why).release();
}
