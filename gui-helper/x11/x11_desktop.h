// The desktop of the X display named by DISPLAY, driven through XTEST.
#pragma once

#include <memory>

#include "desktop.h"

namespace velm::helper {

// Nothing when the display cannot be opened or lacks the XTEST extension.
std::unique_ptr<Desktop> openX11Desktop();

}  // namespace velm::helper
