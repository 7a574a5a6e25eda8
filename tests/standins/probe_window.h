// A real X client for the tests: a window covering the screen that holds the
// keyboard focus and records the input it receives.
#pragma once

#include <xcb/xcb.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace velm::test {

struct InputEvent {
    std::uint8_t type;    // XCB_KEY_PRESS, XCB_BUTTON_RELEASE, ...
    std::uint8_t detail;  // keycode or button
    std::uint16_t state;  // modifier and button mask before the event
    std::int16_t x;
    std::int16_t y;
};

class ProbeWindow {
public:
    explicit ProbeWindow(const std::string& display);
    ~ProbeWindow();
    ProbeWindow(const ProbeWindow&) = delete;
    ProbeWindow& operator=(const ProbeWindow&) = delete;

    bool ok() const { return ok_; }
    // Key and button events (motion left out) until `count` have come or `limit` passed.
    std::vector<InputEvent> collect(std::size_t count, std::chrono::milliseconds limit);
    // The unshifted keysym of a keycode.
    std::uint32_t keysym(std::uint8_t keycode);
    // The pointer's root position.
    std::pair<int, int> pointer();
    // Whether the server holds any key down.
    bool anyKeyDown();
    // Whether the server holds any pointer button down.
    bool anyButtonDown();
    xcb_connection_t* connection() const { return c_; }
    xcb_window_t root() const { return root_; }

private:
    xcb_connection_t* c_ = nullptr;
    xcb_window_t root_ = 0;
    xcb_window_t window_ = 0;
    bool ok_ = false;
};

}  // namespace velm::test
