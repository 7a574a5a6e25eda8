#include "desktops/kde/kde_desktop.h"
#include "desktops/module.h"

extern "C" velm::helper::desktops::Desktop* velm_open_desktop(const std::string& command, std::string& why) {
    return velm::helper::desktops::kde::openKdeDesktop(command, why).release();
}
