/*
 * Captures every Wayland output at once and joins them into one RGB picture the size of the output
 * layout's extent. Capture picks the ext-image-copy-capture protocol when the compositor offers
 * it, and wlr-screencopy otherwise. Either way each output gets a Frame, whose listener callbacks
 * learn its format and size, allocate a shared-memory buffer and ask for the copy. grabOutputs
 * dispatches events until every Frame is ready or failed or the time limit passes; compose() then
 * maps each frame through its transform and scale onto the canvas. Frames are the listeners' data,
 * so they must outlive the dispatching.
 */
#include "screencapture/wayland_grab.h"

#include <sys/mman.h>
#include <unistd.h>

#include <array>
#include <memory>
#include <vector>

#include "common/unique_fd.h"
#include "desktops/wayland/outputs.h"
#include "ext-image-capture-source-v1-client-protocol.h"
#include "ext-image-copy-capture-v1-client-protocol.h"
#include "time_limits.h"
#include "wlr-screencopy-unstable-v1-client-protocol.h"

namespace velm::helper::screencapture {

namespace {

using std::chrono::milliseconds;
using desktops::wayland::Clock;


// Byte offsets of red, green and blue in one 32-bit pixel of a shm format.
std::optional<std::array<int, 3>> channelOffsets(std::uint32_t format) {
    // wl_shm formats name the channels of a little-endian 32-bit value, so XRGB8888 lies in memory
    // as blue, green, red, then the unused byte: red is at offset 2.
    switch (format) {
        case WL_SHM_FORMAT_XRGB8888:
        case WL_SHM_FORMAT_ARGB8888: return std::array<int, 3>{2, 1, 0};
        case WL_SHM_FORMAT_XBGR8888:
        case WL_SHM_FORMAT_ABGR8888: return std::array<int, 3>{0, 1, 2};
        // Any other format is refused: allocate fails with its number, and the staging session
        // skips it.
        default: return std::nullopt;
    }
}

// One output's picture as the compositor describes and then fills it, in
// shared memory; the same whichever protocol takes it.
struct Frame {
    const desktops::wayland::Output* output = nullptr;
    wl_shm* shm = nullptr;
    // stride is bytes per row; wlr-screencopy gives its own, and the staging path sets it to
    // exactly width * 4.
    std::uint32_t format = 0, width = 0, height = 0, stride = 0;
    std::uint32_t transform = WL_OUTPUT_TRANSFORM_NORMAL;  // how the output turns these pixels
    bool yInvert = false;
    bool ready = false;
    std::string why;  // set when it failed
    // MAP_FAILED marks no mapping, so the destructor unmaps only what allocate mapped.
    void* pixels = MAP_FAILED;
    std::size_t size = 0;
    wl_buffer* buffer = nullptr;

    // The wlroots protocol's objects.
    zwlr_screencopy_frame_v1* wlrFrame = nullptr;
    // Set by the first buffer event; later descriptions are ignored.
    bool sawBuffer = false;
    // The staging protocol's objects.
    ext_image_capture_source_v1* source = nullptr;
    ext_image_copy_capture_session_v1* session = nullptr;
    ext_image_copy_capture_frame_v1* extFrame = nullptr;
    bool haveFormat = false;

    Frame() = default;
    Frame(const Frame&) = delete;
    Frame& operator=(const Frame&) = delete;
    // Each frame is destroyed before its session, and the session before its source; the buffer
    // goes before the memory is unmapped.
    ~Frame() {
        if (wlrFrame) zwlr_screencopy_frame_v1_destroy(wlrFrame);
        if (extFrame) ext_image_copy_capture_frame_v1_destroy(extFrame);
        if (session) ext_image_copy_capture_session_v1_destroy(session);
        if (source) ext_image_capture_source_v1_destroy(source);
        if (buffer) wl_buffer_destroy(buffer);
        if (pixels != MAP_FAILED) munmap(pixels, size);
    }

    // Either outcome ends the wait in grabOutputs.
    bool finished() const { return ready || !why.empty(); }
    void fail(std::string reason) {
        if (why.empty()) why = std::move(reason);
    }

    // Shared memory for the described picture, as a buffer the compositor fills.
    bool allocate() {
        // The format is checked first, so no buffer is ever made for pixels compose could not
        // read.
        if (!channelOffsets(format)) {
            fail("unknown pixel format " + std::to_string(format));
            return false;
        }
        // For example, a stride of 7,680 bytes over 1,080 rows takes 8,294,400 bytes.
        size = static_cast<std::size_t>(stride) * height;
        const UniqueFd memory(memfd_create("velm-shot", MFD_CLOEXEC));
        // pixels is assigned inside the condition and stays MAP_FAILED on failure; the mapping
        // keeps the memory after the descriptor closes at scope end.
        if (!memory || ftruncate(memory.get(), static_cast<off_t>(size)) != 0 ||
            (pixels = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, memory.get(), 0)) == MAP_FAILED) {
            fail("no shared memory for it");
            return false;
        }
        wl_shm_pool* pool = wl_shm_create_pool(shm, memory.get(), static_cast<std::int32_t>(size));
        buffer = wl_shm_pool_create_buffer(pool, 0, static_cast<std::int32_t>(width), static_cast<std::int32_t>(height),
                                           static_cast<std::int32_t>(stride), format);
        // Destroying the pool leaves the buffer made from it usable.
        wl_shm_pool_destroy(pool);
        return true;
    }
};

// The wlroots protocol: the output's framebuffer, described by buffer events
// (and buffer_done from version 3), then copied into ours.
const zwlr_screencopy_frame_v1_listener WLR_FRAME_LISTENER = {
    [](void* data, zwlr_screencopy_frame_v1* frame, std::uint32_t format, std::uint32_t width, std::uint32_t height,
       std::uint32_t stride) {
        auto* f = static_cast<Frame*>(data);
        if (f->sawBuffer) return;
        f->sawBuffer = true;
        f->format = format;
        f->width = width;
        f->height = height;
        f->stride = stride;
        // Before version 3 no buffer_done event comes, so the copy is asked for at once; from
        // version 3 it waits for buffer_done below.
        if (zwlr_screencopy_frame_v1_get_version(frame) < 3 && f->allocate())
            zwlr_screencopy_frame_v1_copy(frame, f->buffer);
    },
    [](void* data, zwlr_screencopy_frame_v1*, std::uint32_t flags) {
        // With y_invert the rows come bottom first; framePixel flips them back.
        static_cast<Frame*>(data)->yInvert = flags & ZWLR_SCREENCOPY_FRAME_V1_FLAGS_Y_INVERT;
    },
    [](void* data, zwlr_screencopy_frame_v1*, std::uint32_t, std::uint32_t, std::uint32_t) {
        // The ready event: the buffer now holds the picture.
        static_cast<Frame*>(data)->ready = true;
    },
    [](void* data, zwlr_screencopy_frame_v1*) { static_cast<Frame*>(data)->fail("the copy failed"); },
    [](void*, zwlr_screencopy_frame_v1*, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t) {},
    [](void*, zwlr_screencopy_frame_v1*, std::uint32_t, std::uint32_t, std::uint32_t) {},
    [](void* data, zwlr_screencopy_frame_v1* frame) {
        auto* f = static_cast<Frame*>(data);
        // buffer_done without any buffer event means only non-shm buffers were offered.
        if (!f->sawBuffer) return f->fail("the compositor offers it only in GPU memory");
        if (f->allocate()) zwlr_screencopy_frame_v1_copy(frame, f->buffer);
    },
};

// The staging protocol: a session on the output says what buffers it takes,
// then one frame is captured into ours.
const ext_image_copy_capture_frame_v1_listener EXT_FRAME_LISTENER = {
    [](void* data, ext_image_copy_capture_frame_v1*, std::uint32_t transform) {
        // Under the staging protocol only this event sets the transform; until it comes, NORMAL is
        // assumed.
        static_cast<Frame*>(data)->transform = transform;
    },
    [](void*, ext_image_copy_capture_frame_v1*, std::int32_t, std::int32_t, std::int32_t, std::int32_t) {},
    [](void*, ext_image_copy_capture_frame_v1*, std::uint32_t, std::uint32_t, std::uint32_t) {},
    [](void* data, ext_image_copy_capture_frame_v1*) { static_cast<Frame*>(data)->ready = true; },
    [](void* data, ext_image_copy_capture_frame_v1*, std::uint32_t) {
        static_cast<Frame*>(data)->fail("the copy failed");
    },
};

const ext_image_copy_capture_session_v1_listener EXT_SESSION_LISTENER = {
    [](void* data, ext_image_copy_capture_session_v1*, std::uint32_t width, std::uint32_t height) {
        auto* f = static_cast<Frame*>(data);
        f->width = width;
        f->height = height;
    },
    [](void* data, ext_image_copy_capture_session_v1*, std::uint32_t format) {
        auto* f = static_cast<Frame*>(data);
        // The first format that channelOffsets can read is kept; later ones are ignored.
        if (f->haveFormat || !channelOffsets(format)) return;
        f->haveFormat = true;
        f->format = format;
    },
    [](void*, ext_image_copy_capture_session_v1*, wl_array*) {},
    [](void*, ext_image_copy_capture_session_v1*, std::uint32_t, wl_array*) {},
    [](void* data, ext_image_copy_capture_session_v1* session) {
        auto* f = static_cast<Frame*>(data);
        if (f->extFrame || f->finished()) return;  // the constraints again: one frame is all we take
        if (!f->haveFormat) return f->fail("the compositor offers no pixel format we read");
        // Every accepted format is 4 bytes a pixel, so rows are packed: 2,560 pixels wide gives
        // 10,240 bytes.
        f->stride = f->width * 4;
        if (!f->allocate()) return;
        // The frame is created, given the buffer, marked wholly damaged and only then captured;
        // its listener reports the transform, readiness or failure.
        f->extFrame = ext_image_copy_capture_session_v1_create_frame(session);
        ext_image_copy_capture_frame_v1_add_listener(f->extFrame, &EXT_FRAME_LISTENER, f);
        ext_image_copy_capture_frame_v1_attach_buffer(f->extFrame, f->buffer);
        ext_image_copy_capture_frame_v1_damage_buffer(f->extFrame, 0, 0, static_cast<std::int32_t>(f->width),
                                                      static_cast<std::int32_t>(f->height));
        ext_image_copy_capture_frame_v1_capture(f->extFrame);
    },
    [](void* data, ext_image_copy_capture_session_v1*) {
        // The stopped event: the session can give no frame.
        static_cast<Frame*>(data)->fail("the compositor stopped the capture");
    },
};

// The pixel of the frame that shows at (x, y) of the output as it is seen,
// `shown` being that picture's size: the frame is the output's framebuffer,
// which the output turns (and mirrors) by its transform to show it.
std::pair<std::uint32_t, std::uint32_t> framePixel(const Frame& f, std::uint32_t x, std::uint32_t y) {
    // Example with transform 90 and a 1920 by 1080 frame: the shown picture is 1080 by 1920, and
    // its top-left (0, 0) comes from frame pixel (0, 1079).
    const std::uint32_t w = f.width, h = f.height;
    std::uint32_t fx = 0, fy = 0;
    switch (f.transform) {
        case WL_OUTPUT_TRANSFORM_90: fx = y; fy = h - 1 - x; break;
        case WL_OUTPUT_TRANSFORM_180: fx = w - 1 - x; fy = h - 1 - y; break;
        case WL_OUTPUT_TRANSFORM_270: fx = w - 1 - y; fy = x; break;
        case WL_OUTPUT_TRANSFORM_FLIPPED: fx = w - 1 - x; fy = y; break;
        case WL_OUTPUT_TRANSFORM_FLIPPED_90: fx = y; fy = x; break;
        case WL_OUTPUT_TRANSFORM_FLIPPED_180: fx = x; fy = h - 1 - y; break;
        case WL_OUTPUT_TRANSFORM_FLIPPED_270: fx = w - 1 - y; fy = h - 1 - x; break;
        default: fx = x; fy = y; break;
    }
    // y_invert is applied last, in the frame's own coordinates.
    if (f.yInvert) fy = h - 1 - fy;
    return {fx, fy};
}

// Copies one output's picture to `canvas` at its place in the layout, one
// pixel per point: scaled by nearest pixel when the output's scale is not 1.
void compose(const Frame& f, const desktops::Rect& extent, RgbImage& canvas) {
    // Copies are only asked for after allocate accepted the format, so a ready frame's format has
    // offsets.
    const auto rgb = *channelOffsets(f.format);
    const desktops::Rect& place = f.output->logical;
    // Odd transform values are the quarter turns (90, 270 and their flipped forms), which swap the
    // shown width and height.
    const bool sideways = f.transform % 2 == 1;
    const std::uint32_t shownWidth = sideways ? f.height : f.width;
    const std::uint32_t shownHeight = sideways ? f.width : f.height;
    const auto* pixels = static_cast<const std::uint8_t*>(f.pixels);
    for (int y = 0; y < place.height; ++y) {
        // Nearest-pixel scaling: with a logical height of 1,080 and 2,160 shown rows (scale 2), y
        // = 1 reads row 2.
        const auto sy = static_cast<std::uint32_t>(static_cast<long long>(y) * shownHeight / place.height);
        std::uint8_t* out = canvas.rgb.data() +
                            (static_cast<std::size_t>(place.y - extent.y + y) * canvas.width + (place.x - extent.x)) * 3;
        for (int x = 0; x < place.width; ++x) {
            const auto sx = static_cast<std::uint32_t>(static_cast<long long>(x) * shownWidth / place.width);
            const auto [fx, fy] = framePixel(f, sx, sy);
            const std::uint8_t* px = pixels + static_cast<std::size_t>(fy) * f.stride + static_cast<std::size_t>(fx) * 4;
            *out++ = px[rgb[0]];
            *out++ = px[rgb[1]];
            *out++ = px[rgb[2]];
        }
    }
}

// The capture protocol the compositor offers, the staging one first.
struct Capture {
    desktops::wayland::Connection& c;
    ext_image_copy_capture_manager_v1* extManager = nullptr;
    ext_output_image_capture_source_manager_v1* extSources = nullptr;
    zwlr_screencopy_manager_v1* wlrManager = nullptr;

    explicit Capture(desktops::wayland::Connection& connection) : c(connection) {
        // The staging protocol is used only when both of its globals are present; otherwise
        // wlr-screencopy is bound at version 3.
        if (c.has(ext_image_copy_capture_manager_v1_interface) &&
            c.has(ext_output_image_capture_source_manager_v1_interface)) {
            extManager = static_cast<ext_image_copy_capture_manager_v1*>(
                c.bind(ext_image_copy_capture_manager_v1_interface, 1));
            extSources = static_cast<ext_output_image_capture_source_manager_v1*>(
                c.bind(ext_output_image_capture_source_manager_v1_interface, 1));
        } else {
            wlrManager = static_cast<zwlr_screencopy_manager_v1*>(c.bind(zwlr_screencopy_manager_v1_interface, 3));
        }
    }
    ~Capture() {
        if (extManager) ext_image_copy_capture_manager_v1_destroy(extManager);
        if (extSources) ext_output_image_capture_source_manager_v1_destroy(extSources);
        if (wlrManager) zwlr_screencopy_manager_v1_destroy(wlrManager);
    }
    bool offered() const { return extManager || wlrManager; }

    // Asks for `f`'s output; the rest happens as the compositor answers.
    void start(Frame& f) {
        if (extManager) {
            f.source = ext_output_image_capture_source_manager_v1_create_source(extSources, f.output->output);
            // Without the pointer: no desktop's picture shows it.
            f.session = ext_image_copy_capture_manager_v1_create_session(extManager, f.source, 0);
            ext_image_copy_capture_session_v1_add_listener(f.session, &EXT_SESSION_LISTENER, &f);
        } else {
            // The framebuffer as the output shows it turned by its own transform.
            f.transform = f.output->transform;
            // The 0 leaves the pointer out here too.
            f.wlrFrame = zwlr_screencopy_manager_v1_capture_output(wlrManager, 0, f.output->output);
            zwlr_screencopy_frame_v1_add_listener(f.wlrFrame, &WLR_FRAME_LISTENER, &f);
        }
    }
};

}  // namespace

// Returns nothing and sets `why` when no picture can be made; on success `why` is left untouched.
std::optional<RgbImage> grabOutputs(desktops::wayland::Connection& connection, std::string& why) {
    Capture capture(connection);
    // Bound here and destroyed at the end, after every Frame that refers to it is gone.
    auto* shm = static_cast<wl_shm*>(connection.bind(wl_shm_interface, 1));
    desktops::wayland::OutputLayout layout(connection);
    const auto extent = layout.extent();
    std::optional<RgbImage> image;
    if (!capture.offered() || !shm) {
        why = "this desktop offers no screen capture";
    } else if (layout.outputs().empty() || extent.width <= 0 || extent.height <= 0) {
        why = "this desktop has no output";
    } else {
        // Every output at once: the compositor copies them side by side.
        std::vector<std::unique_ptr<Frame>> frames;
        for (const auto& output : layout.outputs()) {
            // Frames are held by pointer so that the addresses given to the listeners stay put as
            // the vector grows.
            frames.push_back(std::make_unique<Frame>());
            frames.back()->output = &output;
            frames.back()->shm = shm;
            capture.start(*frames.back());
        }
        const auto allFinished = [&] {
            for (const auto& f : frames)
                if (!f->finished()) return false;
            return true;
        };
        // A timeout takes precedence over any frame's own reason; otherwise the first failed
        // output's reason is reported.
        if (!connection.dispatchUntil(allFinished, Clock::now() + FRAME_LIMIT)) why = "the copy took too long";
        for (const auto& f : frames)
            if (why.empty() && !f->why.empty()) why = f->why;
        if (why.empty()) {
            image.emplace();
            image->width = extent.width;
            image->height = extent.height;
            // Zero-filled, so parts of the extent that no output covers stay black.
            image->rgb.assign(static_cast<std::size_t>(extent.width) * extent.height * 3, 0);
            for (const auto& f : frames) compose(*f, extent, *image);
        }
    }
    if (shm) wl_shm_destroy(shm);
    return image;
}

}  // namespace velm::helper::screencapture
