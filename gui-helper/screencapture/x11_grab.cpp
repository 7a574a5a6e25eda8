/*
 * Reads the whole root window of an X screen and exposes it as 8-bit RGB rows that are converted
 * on demand. layoutOf first works out the server's pixel layout: bits per pixel, padded row
 * length, byte order and channel masks. It rejects anything but 16, 24 or 32 bits on a TrueColor
 * or DirectColor visual. grabRoot then tries grabShared, which has the server write the image into
 * a memfd mapped here, and otherwise falls back to a plain GetImage reply. Either way, rowsFrom
 * ties the pixel buffer's lifetime to the image and installs makeRow, which calls convertRow for
 * one row at a time.
 */
#include "screencapture/x11_grab.h"

#include <sys/mman.h>
#include <unistd.h>
#include <xcb/shm.h>

#include <bit>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "common/xcb.h"

namespace velm::helper::screencapture {

namespace {

template <class T>
using Reply = XcbReply<T>;

// Where one colour channel sits in a pixel value.
struct Channel {
    int shift = 0;
    int bits = 0;
    std::uint32_t mask = 0;
    // A zero mask leaves bits at 0, so of() yields 0 for that channel. Otherwise shift is the
    // lowest set bit and bits the count of set bits, which describes the channel only when its set
    // bits are contiguous.
    explicit Channel(std::uint32_t m) : mask(m) {
        if (!m) return;
        shift = std::countr_zero(m);
        bits = std::popcount(m);
    }
    std::uint8_t of(std::uint32_t pixel) const {
        if (!bits) return 0;
        std::uint32_t v = (pixel & mask) >> shift;
        // Channels of 8 bits or more keep their top 8 bits: a 10-bit value of 1023 becomes 1023 >>
        // 2 = 255.
        if (bits >= 8) return static_cast<std::uint8_t>(v >> (bits - 8));
        // Widen by repeating the high bits, so full intensity stays 255.
        std::uint32_t out = 0;
        for (int filled = 0; filled < 8; filled += bits) out = (out << bits) | v;
        // The loop repeats v until at least 8 bits are filled, and the shift drops the surplus low
        // bits. A 5-bit 31 gives 1023 after two rounds, shifted by 10 - 8 = 2 to 255; a 6-bit 63
        // gives 4095, shifted by 12 - 8 = 4 to 255.
        return static_cast<std::uint8_t>(out >> (((8 + bits - 1) / bits) * bits - 8));
    }
};

// What convertRow needs to decode the server's Z-pixmap rows; row y starts at stride times y
// bytes.
struct Layout {
    int bitsPerPixel = 0;
    std::size_t stride = 0;
    bool msbFirst = false;
    Channel red{0}, green{0}, blue{0};
};

velm::Result<Layout> layoutOf(xcb_connection_t* c, const xcb_screen_t& screen) {
    const xcb_setup_t* setup = xcb_get_setup(c);
    Layout layout;
    int pad = 0;
    // The last pixmap format that matches the root depth decides bits per pixel and scanline
    // padding.
    for (auto f = xcb_setup_pixmap_formats_iterator(setup); f.rem; xcb_format_next(&f)) {
        if (f.data->depth == screen.root_depth) {
            layout.bitsPerPixel = f.data->bits_per_pixel;
            pad = f.data->scanline_pad;
        }
    }
    const xcb_visualtype_t* visual = nullptr;
    // The outer loop stops at the first depth that lists the root visual.
    for (auto d = xcb_screen_allowed_depths_iterator(&screen); d.rem && !visual; xcb_depth_next(&d))
        for (auto v = xcb_depth_visuals_iterator(d.data); v.rem; xcb_visualtype_next(&v))
            if (v.data->visual_id == screen.root_visual) visual = v.data;
    const int bpp = layout.bitsPerPixel;
    // Only whole-byte pixels on visuals that carry colour in masks can be decoded by Channel. A
    // missing format leaves pad at 0, which is rejected here before the division below.
    if (!visual || (bpp != 16 && bpp != 24 && bpp != 32) || pad <= 0 ||
        (visual->_class != XCB_VISUAL_CLASS_TRUE_COLOR && visual->_class != XCB_VISUAL_CLASS_DIRECT_COLOR)) {
        return velm::Error{"unsupported pixel format (depth " + std::to_string(screen.root_depth) + ")"};
    }
    layout.red = Channel(visual->red_mask);
    layout.green = Channel(visual->green_mask);
    layout.blue = Channel(visual->blue_mask);
    layout.msbFirst = setup->image_byte_order == XCB_IMAGE_ORDER_MSB_FIRST;
    const std::size_t rowBits = static_cast<std::size_t>(screen.width_in_pixels) * static_cast<std::size_t>(bpp);
    const auto padBits = static_cast<std::size_t>(pad);
    // Row length is rounded up to the scanline padding: width 1921 at 24 bits is 46104 bits,
    // padded to a multiple of 32 that gives 46112 bits, a stride of 5764 bytes.
    layout.stride = (rowBits + padBits - 1) / padBits * padBits / 8;
    return layout;
}

// One row of the server's image as RGB.
void convertRow(const std::uint8_t* data, const Layout& layout, int width, int y, std::uint8_t* dst) {
    const int bytes = layout.bitsPerPixel / 8;
    // The common little-endian 0xRRGGBB-in-32-bits case is copied byte by byte without assembling
    // the pixel.
    const bool plain32 = bytes == 4 && !layout.msbFirst && layout.red.mask == 0xFF0000 &&
                         layout.green.mask == 0xFF00 && layout.blue.mask == 0xFF;
    const auto w = static_cast<std::size_t>(width);
    const std::uint8_t* src = data + static_cast<std::size_t>(y) * layout.stride;
    if (plain32) {
        // Memory order B, G, R, unused.
        for (std::size_t x = 0; x < w; ++x, src += 4, dst += 3) {
            dst[0] = src[2];
            dst[1] = src[1];
            dst[2] = src[0];
        }
        return;
    }
    for (std::size_t x = 0; x < w; ++x, src += bytes, dst += 3) {
        std::uint32_t pixel = 0;
        for (int i = 0; i < bytes; ++i) {
            // Bytes are assembled most significant first, read forwards for MSB-first servers and
            // backwards otherwise. So a 16-bit LSB-first pixel stored as 0x1F, 0xF8 becomes
            // 0xF81F.
            const int at = layout.msbFirst ? i : bytes - 1 - i;
            pixel = (pixel << 8) | src[at];
        }
        dst[0] = layout.red.of(pixel);
        dst[1] = layout.green.of(pixel);
        dst[2] = layout.blue.of(pixel);
    }
}

// The image's rows come from the server's pixels at `data`, which `source` keeps.
void rowsFrom(std::shared_ptr<const void> source, const std::uint8_t* data, const Layout& layout, RgbImage& image) {
    image.source = std::move(source);
    const int width = image.width;
    // The lambda keeps only the raw pointer, so `source`, now owned by the image, must stay alive
    // as long as makeRow can be called; layout and width are copied in.
    image.makeRow = [data, layout, width](int y, std::uint8_t* out) { convertRow(data, layout, width, y, out); };
}

// Shared memory spares copying the picture through the socket. The segment
// is a memfd handed over on the socket, never a System V id, which a server in
// another IPC namespace could take for someone else's segment. Any failure
// leaves the plain request to do the work.
bool grabShared(xcb_connection_t* c, const xcb_screen_t& screen, const Layout& layout, RgbImage& image) {
    const xcb_query_extension_reply_t* ext = xcb_get_extension_data(c, &xcb_shm_id);
    if (!ext || !ext->present) return false;
    Reply<xcb_shm_query_version_reply_t> version(xcb_shm_query_version_reply(c, xcb_shm_query_version(c), nullptr));
    // Attaching a segment by descriptor needs version 1.2 or later of the MIT-SHM extension.
    if (!version || (version->major_version < 1 || (version->major_version == 1 && version->minor_version < 2)))
        return false;
    const std::size_t size = layout.stride * static_cast<std::size_t>(image.height);
    int fd = memfd_create("screencapture", MFD_CLOEXEC);
    if (fd < 0) return false;
    // The memfd starts empty and must be grown to the full image size before the server writes
    // into it.
    if (ftruncate(fd, static_cast<off_t>(size)) != 0) {
        close(fd);
        return false;
    }
    void* addr = mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
    if (addr == MAP_FAILED) {
        close(fd);
        return false;
    }
    // The mapping outlives the segment: the rows are read from it later.
    std::shared_ptr<const void> mapping(addr, [size](const void* at) { munmap(const_cast<void*>(at), size); });
    const xcb_shm_seg_t seg = xcb_generate_id(c);
    // The request takes the descriptor over and closes it once sent.
    Reply<xcb_generic_error_t> attachError(xcb_request_check(c, xcb_shm_attach_fd_checked(c, seg, fd, 0)));
    bool ok = false;
    // A failed attach or a broken connection leaves ok false, so grabRoot falls back to the plain
    // request.
    if (!attachError && !xcb_connection_has_error(c)) {
        // All planes (~0U) of the whole root are asked for in Z-pixmap form, written into the
        // segment at offset 0.
        Reply<xcb_shm_get_image_reply_t> reply(xcb_shm_get_image_reply(
            c,
            xcb_shm_get_image(c, screen.root, 0, 0, screen.width_in_pixels, screen.height_in_pixels, ~0U,
                              XCB_IMAGE_FORMAT_Z_PIXMAP, seg, 0),
            nullptr));
        // A reply announcing fewer bytes than stride times height would leave rows to be read
        // beyond what the server wrote.
        if (reply && reply->size >= size) {
            rowsFrom(mapping, static_cast<const std::uint8_t*>(addr), layout, image);
            ok = true;
        }
        // The segment is detached whether or not the copy succeeded; the flush sends the detach
        // without waiting. The pixels then live on only in this process's mapping, held by the
        // image.
        xcb_shm_detach(c, seg);
        xcb_flush(c);
    }
    return ok;
}

}  // namespace

velm::Result<RgbImage> grabRoot(xcb_connection_t* c, const xcb_screen_t& screen, bool sharedMemory) {
    auto layout = layoutOf(c, screen);
    if (!layout) return velm::Error{layout.error()};
    RgbImage image;
    image.width = screen.width_in_pixels;
    image.height = screen.height_in_pixels;
    // On success the shared path has already filled image.source and makeRow. On failure the image
    // keeps no source and the plain request follows.
    if (sharedMemory && grabShared(c, screen, *layout, image)) return image;

    xcb_generic_error_t* error = nullptr;
    Reply<xcb_get_image_reply_t> reply(xcb_get_image_reply(
        c,
        xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, screen.root, 0, 0, screen.width_in_pixels,
                      screen.height_in_pixels, ~0U),
        &error));
    if (!reply) {
        std::string why = error ? "the server refused the image (error " + std::to_string(error->error_code) + ")"
                                : "the connection to the display broke";
        // The error comes from malloc and must be freed here; it is null when the connection broke
        // instead.
        std::free(error);
        return velm::Error{std::move(why)};
    }
    const auto length = static_cast<std::size_t>(xcb_get_image_data_length(reply.get()));
    // Every byte that convertRow may read for any row must lie inside the reply's data.
    if (length < layout->stride * static_cast<std::size_t>(image.height)) {
        return velm::Error{"the server sent a short image"};
    }
    const std::uint8_t* data = xcb_get_image_data(reply.get());
    // The reply is released into a shared_ptr that frees it, and data points into that same
    // allocation, so the pixels live as long as the image keeps its source.
    rowsFrom(std::shared_ptr<const void>(reply.release(), [](const void* at) { std::free(const_cast<void*>(at)); }),
             data, *layout, image);
    return image;
}

}  // namespace velm::helper::screencapture
