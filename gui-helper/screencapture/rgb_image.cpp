/*
 * Lets callers read rows the same way whether a picture is held whole or made row by row.
 */
#include "screencapture/rgb_image.h"

namespace velm::helper::screencapture {

bool RgbImage::whole() const {
    if (width <= 0 || height <= 0) return false;
    // A row maker counts as whole without any size check.
    return makeRow || rgb.size() == static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 3;
}

const std::uint8_t* RgbImage::row(int y, std::uint8_t* scratch) const {
    if (!makeRow) return rgb.data() + static_cast<std::size_t>(y) * static_cast<std::size_t>(width) * 3;
    makeRow(y, scratch);
    return scratch;
}

}  // namespace velm::helper::screencapture
