#include "png_out.h"

#include <fcntl.h>
#include <png.h>
#include <unistd.h>

#include <cerrno>
#include <csetjmp>
#include <cstdlib>
#include <cstdio>
#include <cstring>

namespace velm::capture {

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

std::string directoryOf(const std::string& path) {
    auto slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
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

velm::Result<PendingFile> beginFile(const std::string& path) {
    PendingFile file;
    file.path = path;
    // A short name of its own, so a target name of up to 255 bytes still has room beside it.
    file.temp = directoryOf(path) + "/.velm-XXXXXX";
    // mkstemp makes the file 0600, and so it stays: a picture of the
    // customer's screen is for the technician alone.
    file.fd.reset(mkostemp(file.temp.data(), O_CLOEXEC));
    if (!file.fd) return velm::Error{std::strerror(errno)};
    return file;
}

velm::Status finishFile(PendingFile& file) {
    const int fd = file.fd.release();
    if (close(fd) != 0) {
        const int saved = errno;
        dropFile(file);
        return velm::Error{std::strerror(saved)};
    }
    if (rename(file.temp.c_str(), file.path.c_str()) != 0) {
        const int saved = errno;
        dropFile(file);
        return velm::Error{std::strerror(saved)};
    }
    return velm::Done{};
}

void dropFile(PendingFile& file) {
    file.fd.reset();
    unlink(file.temp.c_str());
}

velm::Status writePng(const RgbImage& image, const std::string& path) {
    auto file = beginFile(path);
    if (!file) return velm::Error{file.error()};
    if (const velm::Status encoded = encodePng(image, file->fd.get()); !encoded) {
        dropFile(*file);
        return encoded;
    }
    return finishFile(*file);
}

}  // namespace velm::capture
