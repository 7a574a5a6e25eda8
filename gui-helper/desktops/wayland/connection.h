// One client connection to a Wayland compositor: its globals, binding them,
// and handling events under a deadline, so a compositor that stops answering
// can never hang the caller.
#pragma once

#include <wayland-client.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace velm::helper::desktops::wayland {

using Clock = std::chrono::steady_clock;

// The time left until `deadline` as poll() takes it: whole milliseconds,
// rounded up, never below 0 and at most a minute (callers wait again).
int pollMs(Clock::time_point deadline);

struct Global {
    std::uint32_t name;
    std::string interface;
    std::uint32_t version;
};

class Connection {
public:
    // Connects to the compositor named by WAYLAND_DISPLAY (under XDG_RUNTIME_DIR)
    // and lists its globals. Nothing when WAYLAND_DISPLAY is unset or empty, the
    // socket does not connect or is served by another user than this
    // process's (root's excepted), or the compositor does not answer within
    // `limit`.
    static std::unique_ptr<Connection> open(std::chrono::milliseconds limit);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    wl_display* display() const { return display_; }
    const std::vector<Global>& globals() const { return globals_; }
    bool has(const wl_interface& interface) const;
    // Binds the first global of `interface` at its version or `maxVersion`,
    // whichever is lower; nullptr when the compositor has none.
    void* bind(const wl_interface& interface, std::uint32_t maxVersion) const;
    // Every global of `interface`, bound the same way.
    std::vector<void*> bindAll(const wl_interface& interface, std::uint32_t maxVersion) const;

    // Sends what is queued and handles events until `done` holds or `deadline`
    // passes. False when the deadline passed first or the connection broke.
    bool dispatchUntil(const std::function<bool()>& done, Clock::time_point deadline);
    // Handles events for at least `d`. False when the connection broke.
    bool pump(std::chrono::microseconds d);
    // True once the compositor has handled every request sent so far (and
    // their events have been handled), within `limit`.
    bool roundtrip(std::chrono::milliseconds limit);
    // The connection failed (a protocol error, or a lost compositor: a read
    // or a write that failed).
    bool broken() const { return lost_ || wl_display_get_error(display_) != 0; }

private:
    explicit Connection(wl_display* display);

    wl_display* display_;
    wl_registry* registry_ = nullptr;
    std::vector<Global> globals_;
    bool lost_ = false;
};

}  // namespace velm::helper::desktops::wayland
