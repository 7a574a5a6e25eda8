// Writing an RGB image as a PNG file.
#pragma once

#include <optional>
#include <string>

#include "common/account.h"
#include "common/result.h"
#include "screencapture/rgb_image.h"

namespace velm::helper::screencapture {

// Writes `image` to `path` with the rights of `writer` (this process's own
// when nothing), so that `path` either gets the whole picture or stays as it
// was (OutputFile). The file is readable by its owner alone (0600). Fails
// with the reason.
velm::Status writePng(const RgbImage& image, const std::string& path, const std::optional<Account>& writer);

// Writes `image` as PNG (8-bit RGB, no interlace) to the file open at `fd`
// (which stays open). Its rows are compressed in `bands` pieces at once, by
// default one a core.
velm::Status encodePng(const RgbImage& image, int fd, int bands = 0);

}  // namespace velm::helper::screencapture
