// The whole workspace of a KDE Plasma Wayland session, through KWin's
// ScreenShot2 service on the user's session bus. KWin serves only programs
// that an installed desktop entry names (see packaging/desktop).
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "screencapture/rgb_image.h"

namespace velm::helper::screencapture {

// Nothing, with `why` set, when KWin cannot be reached, refuses us, or the
// picture does not arrive within `limit`.
std::optional<RgbImage> grabKWin(std::chrono::milliseconds limit, std::string& why);

}  // namespace velm::helper::screencapture
