#include "screencapture/png_out.h"

#include <fcntl.h>
#include <png.h>
#include <unistd.h>

#include <cerrno>
#include <csetjmp>
#include <cstdlib>
#include <cstdio>
#include <cstring>

#include "screencapture/output_file.h"

namespace velm::helper::screencapture {

namespace {

// Filled by libpng's error callback before it jumps back.
char pngMessage[256];

void onPngError(png_structp png, png_const_charp message) {
    std::snprintf(pngMessage, sizeof pngMessage, "%s", message);
    png_longjmp(png, 1);
}

void onPngWarning(png_structp, png_const_charp) {}

// Kept free of objects with destructors: libpng leaves it by longjmp.
bool encode(std::FILE* out, const RgbImage& image) {
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, onPngError, onPngWarning);
    if (!png) return false;
    png_infop info = png_create_info_struct(png);
    if (!info || setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return false;
    }
    png_init_io(png, out);
    png_set_IHDR(png, info, static_cast<png_uint_32>(image.width), static_cast<png_uint_32>(image.height), 8,
                 PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    // A screenshot is written once and read once: favour speed over size.
    png_set_compression_level(png, 1);
    png_set_filter(png, 0, PNG_FILTER_SUB);
    png_write_info(png, info);
    const std::size_t stride = static_cast<std::size_t>(image.width) * 3;
    for (int y = 0; y < image.height; ++y)
        png_write_row(png, image.rgb.data() + static_cast<std::size_t>(y) * stride);
    png_write_end(png, info);
    png_destroy_write_struct(&png, &info);
    return true;
}

}  // namespace

velm::Status encodePng(const RgbImage& image, int fd) {
    const int own = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    std::FILE* out = own >= 0 ? fdopen(own, "wb") : nullptr;
    if (!out) {
        const int saved = errno;
        if (own >= 0) close(own);
        return velm::Error{std::strerror(saved)};
    }
    pngMessage[0] = '\0';
    errno = 0;
    const bool encoded = encode(out, image);
    const int writeErrno = errno;
    const bool flushed = std::fflush(out) == 0 && !std::ferror(out);
    const int flushErrno = errno;
    const bool closed = std::fclose(out) == 0;
    const int closeErrno = errno;
    if (!flushed) return velm::Error{std::strerror(flushErrno)};
    if (!closed) return velm::Error{std::strerror(closeErrno)};
    if (!encoded) {
        if (writeErrno) return velm::Error{std::strerror(writeErrno)};
        return velm::Error{pngMessage[0] ? pngMessage : "PNG encoding failed"};
    }
    return velm::Done{};
}

velm::Status writePng(const RgbImage& image, const std::string& path, const std::optional<Account>& writer) {
    auto file = OutputFile::create(path, writer);
    if (!file) return velm::Error{file.error()};
    if (const velm::Status encoded = encodePng(image, file->fd()); !encoded) return encoded;
    return file->commit();
}

}  // namespace velm::helper::screencapture
