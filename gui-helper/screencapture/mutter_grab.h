// The whole monitor layout of a GNOME Wayland session, through a screen cast
// session of Mutter and one frame of its PipeWire stream.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "screencapture/rgb_image.h"

namespace velm::helper::screencapture {

// A picture in points: pixel (x, y) is layout point (x, y), at any monitor
// scale. Nothing, with `why` set, when Mutter or PipeWire cannot be reached
// or no frame arrives within `limit`.
std::optional<RgbImage> grabMutter(std::chrono::milliseconds limit, std::string& why);

// `image` at `width` x `height`, each pixel the average of those it covers.
RgbImage scaleToPoints(const RgbImage& image, int width, int height);

}  // namespace velm::helper::screencapture
