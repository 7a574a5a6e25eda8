// The screen of a wlroots compositor: every output copied into shared memory
// and composed at its place in the layout.
#pragma once

#include <optional>
#include <string>

#include "connection.h"
#include "grab.h"

namespace velm::capture {

// The whole layout as one picture; nothing (with `why` set) when the
// compositor offers no capture, has no output, or a copy fails.
std::optional<RgbImage> grabOutputs(wayland::Connection& connection, std::string& why);

}  // namespace velm::capture
