#include "desktop_module.h"
#include "kde_desktop.h"

extern "C" velm::helper::Desktop* velm_open_desktop(const std::string& command, std::string& why) {
    return velm::helper::openKdeDesktop(command, why).release();
}
