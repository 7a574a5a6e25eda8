#include "desktops/wayland/connection.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "common/unix_socket.h"

namespace velm::helper::desktops::wayland {

namespace {

using std::chrono::milliseconds;

const wl_registry_listener REGISTRY_LISTENER = {
    [](void* data, wl_registry* r, std::uint32_t name, const char* interface, std::uint32_t version) {
        std::vector<Global>& globals = *static_cast<std::vector<Global>*>(data);
        globals.push_back({name, interface, version});
        (void)r;
    },
    [](void* data, wl_registry*, std::uint32_t name) {
        auto& globals = *static_cast<std::vector<Global>*>(data);
        std::erase_if(globals, [name](const Global& g) { return g.name == name; });
    },
};

enum class Flushed { all, late, lost };

// Writes out what libwayland has buffered, waiting for room until `deadline`.
Flushed flush(wl_display* display, Clock::time_point deadline) {
    while (wl_display_flush(display) < 0) {
        if (errno != EAGAIN) return Flushed::lost;
        pollfd pfd{wl_display_get_fd(display), POLLOUT, 0};
        if (poll(&pfd, 1, pollMs(deadline)) == 0) return Flushed::late;
    }
    return Flushed::all;
}

}  // namespace

int pollMs(Clock::time_point deadline) {
    const auto left = std::chrono::ceil<milliseconds>(deadline - Clock::now()).count();
    return static_cast<int>(std::clamp<long long>(left, 0, 60'000));
}

Connection::Connection(wl_display* display) : display_(display) {}

Connection::~Connection() {
    if (registry_) wl_registry_destroy(registry_);
    // Requests still queued (a release, a destroyed device) go out before we leave.
    wl_display_flush(display_);
    wl_display_disconnect(display_);
}

std::unique_ptr<Connection> Connection::open(milliseconds limit) {
    const char* name = std::getenv("WAYLAND_DISPLAY");
    if (!name || !*name) return nullptr;
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (*name != '/' && (!runtime || !*runtime)) return nullptr;
    const std::string path = *name == '/' ? std::string(name) : std::string(runtime) + "/" + name;
    // A socket another user put in the way is not talked to. (Root itself
    // acts on a user's session only through a process that is that user;
    // only tools of root's own look at any compositor.)
    UniqueFd fd = geteuid() == 0 ? connectUnix(path) : connectToOwnOrRoots(path);
    if (!fd) return nullptr;
    // libwayland owns the descriptor from here, and closes it on failure too.
    wl_display* display = wl_display_connect_to_fd(fd.release());
    if (!display) return nullptr;
    std::unique_ptr<Connection> c(new Connection(display));
    c->registry_ = wl_display_get_registry(display);
    wl_registry_add_listener(c->registry_, &REGISTRY_LISTENER, &c->globals_);
    if (!c->roundtrip(limit)) return nullptr;
    return c;
}

bool Connection::has(const wl_interface& interface) const {
    return std::any_of(globals_.begin(), globals_.end(),
                       [&](const Global& g) { return g.interface == interface.name; });
}

void* Connection::bind(const wl_interface& interface, std::uint32_t maxVersion) const {
    for (const auto& g : globals_)
        if (g.interface == interface.name)
            return wl_registry_bind(registry_, g.name, &interface, std::min(g.version, maxVersion));
    return nullptr;
}

std::vector<void*> Connection::bindAll(const wl_interface& interface, std::uint32_t maxVersion) const {
    std::vector<void*> bound;
    for (const auto& g : globals_)
        if (g.interface == interface.name)
            bound.push_back(wl_registry_bind(registry_, g.name, &interface, std::min(g.version, maxVersion)));
    return bound;
}

bool Connection::dispatchUntil(const std::function<bool()>& done, Clock::time_point deadline) {
    for (;;) {
        if (wl_display_dispatch_pending(display_) < 0) return false;
        if (done()) return true;
        // A compositor gone shows as a failed write as often as a failed
        // read; either way nothing more will come.
        if (const Flushed f = flush(display_, deadline); f != Flushed::all) {
            lost_ = lost_ || f == Flushed::lost;
            return false;
        }
        if (wl_display_prepare_read(display_) != 0) continue;  // events arrived meanwhile
        pollfd pfd{wl_display_get_fd(display_), POLLIN, 0};
        const int n = poll(&pfd, 1, pollMs(deadline));
        if (n > 0) {
            if (wl_display_read_events(display_) < 0) return lost_ = true, false;
            continue;
        }
        wl_display_cancel_read(display_);
        // A signal is the caller's to look at: `done` decides whether to go on.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 || Clock::now() >= deadline) return false;
    }
}

bool Connection::pump(std::chrono::microseconds d) {
    dispatchUntil([] { return false; }, Clock::now() + d);
    return !broken();
}

bool Connection::roundtrip(milliseconds limit) {
    bool done = false;
    static const wl_callback_listener DONE = {[](void* data, wl_callback*, std::uint32_t) {
        *static_cast<bool*>(data) = true;
    }};
    wl_callback* callback = wl_display_sync(display_);
    wl_callback_add_listener(callback, &DONE, &done);
    const bool answered = dispatchUntil([&] { return done; }, Clock::now() + limit);
    wl_callback_destroy(callback);
    return answered;
}

}  // namespace velm::helper::desktops::wayland
