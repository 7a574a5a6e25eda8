// Placeholder until the X11 layer lands.
#include "x11_desktop.h"

namespace velm::helper {

std::unique_ptr<Desktop> openX11Desktop() { return nullptr; }

}  // namespace velm::helper
