/*
 * Opens an X connection and an override-redirect window the size of the first screen the server
 * lists, waits up to five seconds for its first Expose, gives it the input focus, then answers the
 * tests over that connection. collect drains queued events, keeping only key and button ones;
 * keysym, pointer, anyKeyDown and anyButtonDown each wait for one reply from the server. ok() is
 * true only when the Expose came in time.
 */
#include "probe_window.h"

#include <poll.h>

#include <cstdlib>

namespace velm::test {

ProbeWindow::ProbeWindow(const std::string& display) {
    int screenNumber = 0;
    c_ = xcb_connect(display.c_str(), &screenNumber);
    // On a failed connection no window is made and ok_ stays false.
    if (xcb_connection_has_error(c_)) return;
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
    root_ = screen->root;
    window_ = xcb_generate_id(c_);
    // Values go in the bit order of the mask below: background pixel, override-redirect, event
    // mask; override-redirect 1 keeps a window manager from placing or decorating it.
    const std::uint32_t values[] = {screen->white_pixel, 1,
                                    XCB_EVENT_MASK_KEY_PRESS | XCB_EVENT_MASK_KEY_RELEASE |
                                        XCB_EVENT_MASK_BUTTON_PRESS | XCB_EVENT_MASK_BUTTON_RELEASE |
                                        XCB_EVENT_MASK_EXPOSURE};
    xcb_create_window(c_, XCB_COPY_FROM_PARENT, window_, root_, 0, 0, screen->width_in_pixels,
                      screen->height_in_pixels, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual,
                      XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK, values);
    xcb_map_window(c_, window_);
    xcb_flush(c_);
    // Mapped once the first Expose arrives; only then can it take the focus.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < deadline) {
        xcb_generic_event_t* e = xcb_poll_for_event(c_);
        if (!e) {
            pollfd pfd{xcb_get_file_descriptor(c_), POLLIN, 0};
            poll(&pfd, 1, 50);
            continue;
        }
        // The top bit of response_type marks events sent with SendEvent; masking it lets those
        // count too.
        const bool exposed = (e->response_type & 0x7F) == XCB_EXPOSE;
        std::free(e);
        if (exposed) {
            ok_ = true;
            break;
        }
    }
    // Focus is asked for even when no Expose came; waiting for the focus reply makes sure the
    // server has handled the request before the constructor returns.
    xcb_set_input_focus(c_, XCB_INPUT_FOCUS_POINTER_ROOT, window_, XCB_CURRENT_TIME);
    std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));
}

ProbeWindow::~ProbeWindow() {
    if (c_) xcb_disconnect(c_);
}

// Waits in 20 ms polls and stops at `count` events, at the deadline or on a broken connection;
// every other event is read and dropped.
std::vector<InputEvent> ProbeWindow::collect(std::size_t count, std::chrono::milliseconds limit) {
    std::vector<InputEvent> out;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (out.size() < count && std::chrono::steady_clock::now() < deadline) {
        xcb_generic_event_t* e = xcb_poll_for_event(c_);
        if (!e) {
            if (xcb_connection_has_error(c_)) break;
            pollfd pfd{xcb_get_file_descriptor(c_), POLLIN, 0};
            poll(&pfd, 1, 20);
            continue;
        }
        const auto type = static_cast<std::uint8_t>(e->response_type & 0x7F);
        if (type == XCB_KEY_PRESS || type == XCB_KEY_RELEASE || type == XCB_BUTTON_PRESS ||
            type == XCB_BUTTON_RELEASE) {
            // Key and button events share one layout.
            const auto* k = reinterpret_cast<const xcb_key_press_event_t*>(e);
            // Positions are root coordinates, taken from the event.
            out.push_back({type, k->detail, k->state, k->root_x, k->root_y});
        }
        std::free(e);
    }
    return out;
}

std::uint32_t ProbeWindow::keysym(std::uint8_t keycode) {
    xcb_get_keyboard_mapping_reply_t* r =
        xcb_get_keyboard_mapping_reply(c_, xcb_get_keyboard_mapping(c_, keycode, 1), nullptr);
    if (!r) return 0;
    std::uint32_t sym = xcb_get_keyboard_mapping_keysyms_length(r) > 0 ? xcb_get_keyboard_mapping_keysyms(r)[0] : 0;
    std::free(r);
    return sym;
}

std::pair<int, int> ProbeWindow::pointer() {
    xcb_query_pointer_reply_t* r = xcb_query_pointer_reply(c_, xcb_query_pointer(c_, root_), nullptr);
    // {-1, -1} when the query gets no reply.
    if (!r) return {-1, -1};
    std::pair<int, int> at{r->root_x, r->root_y};
    std::free(r);
    return at;
}

bool ProbeWindow::anyKeyDown() {
    xcb_query_keymap_reply_t* r = xcb_query_keymap_reply(c_, xcb_query_keymap(c_), nullptr);
    if (!r) return false;
    bool any = false;
    // keys is the server's bitmap of all keycodes, one bit each, so any nonzero byte means some
    // key is down.
    for (auto byte : r->keys) any = any || byte != 0;
    std::free(r);
    return any;
}

}  // namespace velm::test

namespace velm::test {

bool ProbeWindow::anyButtonDown() {
    xcb_query_pointer_reply_t* r = xcb_query_pointer_reply(c_, xcb_query_pointer(c_, root_), nullptr);
    if (!r) return false;
    // Only buttons 1 to 5 have bits in the pointer query's mask; a button above 5 is not seen
    // here.
    const bool any = (r->mask & (XCB_BUTTON_MASK_1 | XCB_BUTTON_MASK_2 | XCB_BUTTON_MASK_3 | XCB_BUTTON_MASK_4 |
                                 XCB_BUTTON_MASK_5)) != 0;
    std::free(r);
    return any;
}

}  // namespace velm::test
