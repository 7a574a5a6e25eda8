// A plain Wayland window for the layout tests: a toplevel painted in one
// colour that the compositor tiles over its output, printing, in its own
// surface's points, where the pointer reaches it:
//   ready W H                 configured and painted at that size
//   enter X Y | move X Y      the pointer came onto it / moved over it
//   press|release left|right X Y
// Unlike a toolkit's window it knows nothing of screens, so what it prints is
// what the compositor sent. Usage: velm_test_pointer_window RRGGBB
#include <linux/input-event-codes.h>
#include <sys/mman.h>
#include <unistd.h>
#include <wayland-client.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "xdg-shell-client-protocol.h"

namespace {

// State shared by every listener below: the globals bound from the registry, the size the toplevel
// last asked for, the size last painted, and the pointer's last surface position, which button
// lines reuse because button events carry no position.
struct Window {
    std::uint32_t colour = 0xff808080;
    wl_compositor* compositor = nullptr;
    wl_shm* shm = nullptr;
    xdg_wm_base* shell = nullptr;
    wl_seat* seat = nullptr;
    wl_pointer* pointer = nullptr;
    wl_surface* surface = nullptr;
    int width = 0, height = 0;  // asked by the last configure
    // Width and height of the buffer last attached; the configure handler compares them with width
    // and height to decide whether a new buffer is needed.
    int painted[2] = {0, 0};
    double x = 0, y = 0;
};

// Flushes each line at once so a test reading the pipe sees it while the window still runs; with
// `word`, that string fills the first conversion before the two numbers.
void say(const char* format, double a, double b, const char* word = nullptr) {
    if (word) std::printf(format, word, a, b);
    else std::printf(format, a, b);
    std::fflush(stdout);
}

void paint(Window& w) {
    // A configure size of 0 leaves the choice to the client, so each zero dimension falls back to
    // 640 or 480; e.g. a first configure of 0x0 paints 640x480.
    const int width = w.width > 0 ? w.width : 640, height = w.height > 0 ? w.height : 480;
    // Four bytes per XRGB8888 pixel: 1920x1080 needs 8294400 bytes.
    const std::size_t size = static_cast<std::size_t>(width) * height * 4;
    const int fd = memfd_create("pointer-window", MFD_CLOEXEC);
    if (fd < 0 || ftruncate(fd, static_cast<off_t>(size)) != 0) std::exit(1);
    auto* pixels = static_cast<std::uint32_t*>(mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
    if (pixels == MAP_FAILED) std::exit(1);
    for (std::size_t i = 0; i < size / 4; ++i) pixels[i] = w.colour;
    // Unmapped once filled; the pool made below shares the same memory file, so the pixels stay
    // for the compositor.
    munmap(pixels, size);
    wl_shm_pool* pool = wl_shm_create_pool(w.shm, fd, static_cast<std::int32_t>(size));
    wl_buffer* buffer = wl_shm_pool_create_buffer(pool, 0, width, height, width * 4, WL_SHM_FORMAT_XRGB8888);
    wl_shm_pool_destroy(pool);
    // The pool request carries the descriptor, so this process's copy can be closed once it is
    // made.
    close(fd);
    // Each buffer destroys itself when the compositor releases it, so a repaint need not keep
    // track of the previous one.
    static const wl_buffer_listener RELEASE = {[](void*, wl_buffer* b) { wl_buffer_destroy(b); }};
    wl_buffer_add_listener(buffer, &RELEASE, nullptr);
    wl_surface_attach(w.surface, buffer, 0, 0);
    wl_surface_damage_buffer(w.surface, 0, 0, width, height);
    wl_surface_commit(w.surface);
    w.painted[0] = width;
    w.painted[1] = height;
}

// Entries follow wl_pointer_listener's order; only enter, motion and button print, the rest are
// empty.
const wl_pointer_listener POINTER = {
    [](void* data, wl_pointer*, std::uint32_t, wl_surface*, wl_fixed_t sx, wl_fixed_t sy) {
        auto* w = static_cast<Window*>(data);
        // wl_fixed_t is 24.8 fixed point: a raw 2560 becomes 10.0.
        w->x = wl_fixed_to_double(sx);
        w->y = wl_fixed_to_double(sy);
        say("enter %g %g\n", w->x, w->y);
    },
    [](void*, wl_pointer*, std::uint32_t, wl_surface*) {},
    [](void* data, wl_pointer*, std::uint32_t, wl_fixed_t sx, wl_fixed_t sy) {
        auto* w = static_cast<Window*>(data);
        w->x = wl_fixed_to_double(sx);
        w->y = wl_fixed_to_double(sy);
        say("move %g %g\n", w->x, w->y);
    },
    [](void* data, wl_pointer*, std::uint32_t, std::uint32_t, std::uint32_t button, std::uint32_t state) {
        auto* w = static_cast<Window*>(data);
        // Any state other than pressed prints as release, and any button but BTN_LEFT or BTN_RIGHT
        // prints as other, at the position of the last enter or move.
        const char* kind = state == WL_POINTER_BUTTON_STATE_PRESSED ? "press" : "release";
        std::printf("%s %s %g %g\n", kind, button == BTN_LEFT ? "left" : button == BTN_RIGHT ? "right" : "other", w->x,
                    w->y);
        std::fflush(stdout);
    },
    [](void*, wl_pointer*, std::uint32_t, std::uint32_t, wl_fixed_t) {},
    [](void*, wl_pointer*) {},
    [](void*, wl_pointer*, std::uint32_t) {},
    [](void*, wl_pointer*, std::uint32_t, std::uint32_t) {},
    [](void*, wl_pointer*, std::uint32_t, std::int32_t) {},
    [](void*, wl_pointer*, std::uint32_t, std::int32_t) {},
};

const wl_seat_listener SEAT = {
    [](void* data, wl_seat* seat, std::uint32_t caps) {
        auto* w = static_cast<Window*>(data);
        const bool has = caps & WL_SEAT_CAPABILITY_POINTER;
        if (has && !w->pointer) {
            w->pointer = wl_seat_get_pointer(seat);
            wl_pointer_add_listener(w->pointer, &POINTER, w);
        } else if (!has && w->pointer) {
            wl_pointer_destroy(w->pointer);
            w->pointer = nullptr;
        }
    },
    [](void*, wl_seat*, const char*) {},
};

const xdg_wm_base_listener SHELL = {[](void*, xdg_wm_base* shell, std::uint32_t serial) { xdg_wm_base_pong(shell, serial); }};

// A configure is always acknowledged first. Trace: 0x0 paints 640x480 with no line; 1920x1080 then
// paints and prints ready 1920 1080; a repeat of 1920x1080 only commits, so ready is not printed
// twice.
const xdg_surface_listener XDG_SURFACE = {[](void* data, xdg_surface* s, std::uint32_t serial) {
    auto* w = static_cast<Window*>(data);
    xdg_surface_ack_configure(s, serial);
    // Mapped only once painted: at a size of its own until the compositor names one.
    if (w->painted[0] > 0 && w->width == w->painted[0] && w->height == w->painted[1]) return wl_surface_commit(w->surface);
    paint(*w);
    // Ready is printed only once the compositor has named a size, so the size printed is the one
    // it asked for.
    if (w->width > 0) say("ready %g %g\n", w->width, w->height);
}};

// The toplevel configure only stores the size; the xdg_surface configure that follows it applies
// it. A close request ends the process with status 0.
const xdg_toplevel_listener TOPLEVEL = {
    [](void* data, xdg_toplevel*, std::int32_t width, std::int32_t height, wl_array*) {
        auto* w = static_cast<Window*>(data);
        w->width = width;
        w->height = height;
    },
    [](void*, xdg_toplevel*) { std::exit(0); },
    [](void*, xdg_toplevel*, std::int32_t, std::int32_t) {},
    [](void*, xdg_toplevel*, wl_array*) {},
};

const wl_registry_listener REGISTRY = {
    [](void* data, wl_registry* r, std::uint32_t name, const char* interface, std::uint32_t) {
        auto* w = static_cast<Window*>(data);
        if (std::strcmp(interface, wl_compositor_interface.name) == 0)
            w->compositor = static_cast<wl_compositor*>(wl_registry_bind(r, name, &wl_compositor_interface, 4));
        else if (std::strcmp(interface, wl_shm_interface.name) == 0)
            w->shm = static_cast<wl_shm*>(wl_registry_bind(r, name, &wl_shm_interface, 1));
        else if (std::strcmp(interface, xdg_wm_base_interface.name) == 0)
            w->shell = static_cast<xdg_wm_base*>(wl_registry_bind(r, name, &xdg_wm_base_interface, 1));
        else if (std::strcmp(interface, wl_seat_interface.name) == 0 && !w->seat)
            w->seat = static_cast<wl_seat*>(wl_registry_bind(r, name, &wl_seat_interface, 1));
    },
    [](void*, wl_registry*, std::uint32_t) {},
};

}  // namespace

int main(int argc, char** argv) {
    Window w;
    // The argument is read as hex with alpha forced opaque: ff0000 gives 0xffff0000; text that
    // does not parse gives 0, so black.
    if (argc > 1) w.colour = 0xff000000 | static_cast<std::uint32_t>(std::strtoul(argv[1], nullptr, 16));
    wl_display* display = wl_display_connect(nullptr);
    if (!display) return 1;
    wl_registry* registry = wl_display_get_registry(display);
    wl_registry_add_listener(registry, &REGISTRY, &w);
    // One roundtrip brings every global announced so far, so the check below sees the whole
    // registry.
    wl_display_roundtrip(display);
    if (!w.compositor || !w.shm || !w.shell || !w.seat) return 1;
    xdg_wm_base_add_listener(w.shell, &SHELL, nullptr);
    wl_seat_add_listener(w.seat, &SEAT, &w);
    w.surface = wl_compositor_create_surface(w.compositor);
    xdg_surface* xs = xdg_wm_base_get_xdg_surface(w.shell, w.surface);
    xdg_surface_add_listener(xs, &XDG_SURFACE, &w);
    xdg_toplevel* toplevel = xdg_surface_get_toplevel(xs);
    xdg_toplevel_add_listener(toplevel, &TOPLEVEL, &w);
    xdg_toplevel_set_app_id(toplevel, "velm-pointer-window");
    // This first commit has no buffer; it asks the compositor for the first configure, whose
    // handler paints.
    wl_surface_commit(w.surface);
    // Runs until the connection fails; a close request exits from its listener instead.
    while (wl_display_dispatch(display) >= 0) {
    }
    return 0;
}
