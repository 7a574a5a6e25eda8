// Writing an RGB image as a PNG file.
#pragma once

#include <string>

#include "grab.h"

namespace velm::capture {

// Writes `image` to `path` by way of a temporary file beside it, so `path`
// either gets the whole picture or stays as it was. The file is readable by
// its owner alone (0600). Empty on success, else the reason.
std::string writePng(const RgbImage& image, const std::string& path);

}  // namespace velm::capture
