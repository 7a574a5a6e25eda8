// Writing an RGB image as a PNG file.
#pragma once

#include <string>

#include "grab.h"
#include "result.h"

namespace velm::capture {

// Writes `image` to `path` by way of a temporary file beside it, so `path`
// either gets the whole picture or stays as it was. The file is readable by
// its owner alone (0600). Fails with the reason.
velm::Status writePng(const RgbImage& image, const std::string& path);

}  // namespace velm::capture
