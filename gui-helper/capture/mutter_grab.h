// The primary monitor of a GNOME Wayland session, through a screen cast
// session of Mutter and one frame of its PipeWire stream.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "grab.h"

namespace velm::capture {

// Nothing, with `why` set, when Mutter or PipeWire cannot be reached or no
// frame arrives within `limit`.
std::optional<RgbImage> grabMutter(std::chrono::milliseconds limit, std::string& why);

}  // namespace velm::capture
