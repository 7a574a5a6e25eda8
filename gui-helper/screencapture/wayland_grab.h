// The screen of a wlroots compositor: every output copied into shared memory
// and composed at its place in the layout.
#pragma once

#include <optional>
#include <string>

#include "desktops/wayland/connection.h"
#include "screencapture/rgb_image.h"

namespace velm::helper::screencapture {

// The whole layout as one picture; nothing (with `why` set) when the
// compositor offers no capture, has no output, or a copy fails.
std::optional<RgbImage> grabOutputs(desktops::wayland::Connection& connection, std::string& why);

}  // namespace velm::helper::screencapture
