#include "screencapture/kwin_grab.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>

#include "common/unique_fd.h"

namespace velm::helper::screencapture {

namespace {

using Clock = std::chrono::steady_clock;

// QImage formats KWin may answer with, by their number in Qt.
constexpr std::uint32_t QIMAGE_RGB32 = 4;
constexpr std::uint32_t QIMAGE_ARGB32 = 5;
constexpr std::uint32_t QIMAGE_ARGB32_PREMULTIPLIED = 6;
constexpr std::uint32_t QIMAGE_RGBX8888 = 16;
constexpr std::uint32_t QIMAGE_RGBA8888 = 17;
constexpr std::uint32_t QIMAGE_RGBA8888_PREMULTIPLIED = 18;

struct BusUnref {
    void operator()(sd_bus* b) const { sd_bus_flush_close_unref(b); }
};
struct MessageUnref {
    void operator()(sd_bus_message* m) const { sd_bus_message_unref(m); }
};
struct Layout {
    std::uint32_t width = 0, height = 0, stride = 0, format = 0;
};

// The picture's size, row length and pixel format from the reply's map.
bool readLayout(sd_bus_message* m, Layout& layout) {
    if (sd_bus_message_enter_container(m, 'a', "{sv}") < 0) return false;
    while (sd_bus_message_enter_container(m, 'e', "sv") > 0) {
        const char* key = nullptr;
        sd_bus_message_read(m, "s", &key);
        std::uint32_t* slot = nullptr;
        if (key && std::strcmp(key, "width") == 0) slot = &layout.width;
        else if (key && std::strcmp(key, "height") == 0) slot = &layout.height;
        else if (key && std::strcmp(key, "stride") == 0) slot = &layout.stride;
        else if (key && std::strcmp(key, "format") == 0) slot = &layout.format;
        if (slot && sd_bus_message_enter_container(m, 'v', "u") >= 0) {
            sd_bus_message_read(m, "u", slot);
            sd_bus_message_exit_container(m);
        } else {
            sd_bus_message_skip(m, "v");
        }
        sd_bus_message_exit_container(m);
    }
    return layout.width > 0 && layout.height > 0;
}

// Everything until the writer closes its end, or nothing past `until`.
std::optional<std::string> readToEnd(int fd, Clock::time_point until) {
    std::string data;
    for (;;) {
        char buf[1 << 16];
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n > 0) {
            data.append(buf, static_cast<std::size_t>(n));
            continue;
        }
        if (n == 0) return data;
        if (errno == EINTR) continue;
        if (errno != EAGAIN) return std::nullopt;
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
        if (left <= 0) return std::nullopt;
        pollfd pfd{fd, POLLIN, 0};
        poll(&pfd, 1, static_cast<int>(left));
    }
}

// Byte offsets of red, green and blue in a 4-byte pixel of `format`.
bool channelOffsets(std::uint32_t format, int& r, int& g, int& b) {
    switch (format) {
        case QIMAGE_RGB32:
        case QIMAGE_ARGB32:
        case QIMAGE_ARGB32_PREMULTIPLIED:  // 0xAARRGGBB in a little-endian word
            r = 2, g = 1, b = 0;
            return true;
        case QIMAGE_RGBX8888:
        case QIMAGE_RGBA8888:
        case QIMAGE_RGBA8888_PREMULTIPLIED:
            r = 0, g = 1, b = 2;
            return true;
        default:
            return false;
    }
}

// KWin 6 reads its screenshots back from OpenGL only: painting with QPainter
// (no GPU render node) it offers no screenshot service or cancels every one.
bool drawsWithoutOpenGL(sd_bus* bus) {
    char* type = nullptr;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    const int r = sd_bus_get_property_string(bus, "org.kde.KWin", "/Compositor", "org.kde.kwin.Compositing",
                                             "compositingType", &error, &type);
    sd_bus_error_free(&error);
    const bool qpainter = r >= 0 && type && std::strcmp(type, "qpainter") == 0;
    std::free(type);
    return qpainter;
}

std::optional<RgbImage> grabKWinHere(std::chrono::milliseconds limit, std::string& why) {
    const auto until = Clock::now() + limit;
    // KWin knows us by /proc/PID/exe, which a process that changed its user
    // hides from that user until it is made dumpable again.
    prctl(PR_SET_DUMPABLE, 1);
    sd_bus* raw = nullptr;
    if (const int r = sd_bus_open_user(&raw); r < 0) {
        why = std::string("cannot reach the session bus: ") + std::strerror(-r);
        return std::nullopt;
    }
    std::unique_ptr<sd_bus, BusUnref> bus(raw);
    int ends[2];
    if (pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) {
        why = std::string("pipe: ") + std::strerror(errno);
        return std::nullopt;
    }
    velm::UniqueFd readEnd(ends[0]), writeEnd(ends[1]);

    sd_bus_message* m = nullptr;
    int r = sd_bus_message_new_method_call(bus.get(), &m, "org.kde.KWin.ScreenShot2", "/org/kde/KWin/ScreenShot2",
                                           "org.kde.KWin.ScreenShot2", "CaptureWorkspace");
    std::unique_ptr<sd_bus_message, MessageUnref> request(m);
    // Without native resolution the picture is of the layout in points: an
    // output at scale 2 is drawn at half its pixels, so that pixel (x, y) of
    // the picture is where the pointer goes for point (x, y).
    if (r >= 0)
        r = sd_bus_message_append(m, "a{sv}", 2, "include-cursor", "b", 0, "native-resolution", "b", 0);
    if (r >= 0) r = sd_bus_message_append(m, "h", writeEnd.get());
    if (r < 0) {
        why = std::string("cannot ask KWin: ") + std::strerror(-r);
        return std::nullopt;
    }
    // The message holds its own copy of the write end; ours goes, so the
    // read ends once KWin has written the picture and closed its copy.
    writeEnd.reset();

    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    const auto callLimit = std::chrono::duration_cast<std::chrono::microseconds>(until - Clock::now());
    r = sd_bus_call(bus.get(), m, static_cast<std::uint64_t>(std::max<std::int64_t>(1, callLimit.count())), &error,
                    &reply);
    request.reset();
    std::unique_ptr<sd_bus_message, MessageUnref> answer(reply);
    if (r < 0) {
        const bool noScreenshots = sd_bus_error_has_names(&error, "org.kde.KWin.ScreenShot2.Error.Cancelled",
                                                          SD_BUS_ERROR_SERVICE_UNKNOWN, SD_BUS_ERROR_NAME_HAS_NO_OWNER);
        if (noScreenshots && drawsWithoutOpenGL(bus.get()))
            why = "KWin takes no screenshots while it draws without OpenGL (QPainter)";
        else
            why = std::string("KWin's screenshot service refused: ") +
                  (sd_bus_error_is_set(&error) && error.message ? error.message : std::strerror(-r));
        sd_bus_error_free(&error);
        return std::nullopt;
    }
    Layout layout;
    if (!readLayout(reply, layout)) {
        why = "KWin's screenshot came without a size";
        return std::nullopt;
    }
    int ro = 0, go = 0, bo = 0;
    if (!channelOffsets(layout.format, ro, go, bo)) {
        why = "KWin's screenshot has an unknown pixel format " + std::to_string(layout.format);
        return std::nullopt;
    }
    const auto data = readToEnd(readEnd.get(), until);
    const std::size_t stride = layout.stride ? layout.stride : std::size_t{layout.width} * 4;
    if (!data || stride < std::size_t{layout.width} * 4 || data->size() < stride * layout.height) {
        why = "KWin's screenshot did not arrive whole";
        return std::nullopt;
    }
    RgbImage image;
    image.width = static_cast<int>(layout.width);
    image.height = static_cast<int>(layout.height);
    image.rgb.resize(std::size_t{layout.width} * layout.height * 3);
    for (std::size_t y = 0; y < layout.height; ++y) {
        const auto* row = reinterpret_cast<const std::uint8_t*>(data->data()) + y * stride;
        std::uint8_t* out = image.rgb.data() + y * layout.width * 3;
        for (std::size_t x = 0; x < layout.width; ++x) {
            out[3 * x] = row[4 * x + ro];
            out[3 * x + 1] = row[4 * x + go];
            out[3 * x + 2] = row[4 * x + bo];
        }
    }
    return image;
}

}  // namespace

std::optional<RgbImage> grabKWin(std::chrono::milliseconds limit, std::string& why) {
    return grabKWinHere(limit, why);
}

}  // namespace velm::helper::screencapture
