/*
 * Decodes a PNG with libpng's simplified API into packed 8-bit RGB, or gives nothing when any read
 * step fails.
 */
#include "picture.h"

#include <png.h>

namespace velm::test {

std::optional<Picture> readPng(const std::string& path) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&image, path.c_str())) return std::nullopt;
    // Chosen after the header is read, so libpng converts whatever the file stores to three bytes
    // per pixel.
    image.format = PNG_FORMAT_RGB;
    Picture p;
    p.width = static_cast<int>(image.width);
    p.height = static_cast<int>(image.height);
    p.rgb.resize(PNG_IMAGE_SIZE(image));
    // A row stride of 0 means rows packed back to back, which is the layout Picture::at indexes.
    if (!png_image_finish_read(&image, nullptr, p.rgb.data(), 0, nullptr)) return std::nullopt;
    return p;
}

}  // namespace velm::test
