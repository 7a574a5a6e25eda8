/*
 * Connects to an X display, maps a small override-redirect window of its own, gives it the input
 * focus, and reads selections into a property on that window. The constructor waits up to five
 * seconds for the window's MapNotify before setting the focus, and ok_ is set only if a focus
 * query then names the window. read asks the owner to convert into that property, then waits
 * through next for SelectionNotify. If the answer is INCR, it switches to collecting
 * PropertyNotify pieces until an empty one arrives. next polls the connection's socket up to a
 * deadline, and Owned frees xcb's replies and events.
 */
#include "focused_reader.h"

#include <poll.h>

#include <cstdlib>
#include <cstring>
#include <memory>

namespace velm::test {

namespace {

using Clock = std::chrono::steady_clock;

// xcb hands out replies and events that the caller must release with free, so this deleter calls
// it.
struct Free {
    void operator()(void* p) const { std::free(p); }
};
template <class T>
using Owned = std::unique_ptr<T, Free>;

}  // namespace

FocusedReader::FocusedReader(const std::string& display) {
    c_ = xcb_connect(display.c_str(), nullptr);
    if (xcb_connection_has_error(c_)) return;
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
    window_ = xcb_generate_id(c_);
    // The values follow the order of the mask bits: background, override-redirect set to 1, then
    // the events. Structure notify brings MapNotify, and property change brings the pieces of an
    // incremental answer.
    const std::uint32_t values[] = {screen->black_pixel, 1, XCB_EVENT_MASK_STRUCTURE_NOTIFY | XCB_EVENT_MASK_PROPERTY_CHANGE};
    xcb_create_window(c_, XCB_COPY_FROM_PARENT, window_, screen->root, 0, 0, 16, 16, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                      screen->root_visual, XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK, values);
    xcb_map_window(c_, window_);
    xcb_flush(c_);
    // Only a viewable window can take the focus.
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    while (xcb_generic_event_t* e = next(deadline)) {
        // Masking with 0x7F drops the bit that marks an event sent by another client.
        const bool mapped = (e->response_type & 0x7F) == XCB_MAP_NOTIFY;
        std::free(e);
        if (mapped) {
            xcb_set_input_focus(c_, XCB_INPUT_FOCUS_POINTER_ROOT, window_, XCB_CURRENT_TIME);
            Owned<xcb_get_input_focus_reply_t> focus(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));
            // If no MapNotify comes within the deadline, the loop ends and ok_ stays false.
            ok_ = focus && focus->focus == window_;
            break;
        }
    }
}

FocusedReader::~FocusedReader() {
    if (c_) xcb_disconnect(c_);
}

xcb_atom_t FocusedReader::atom(const std::string& name) {
    Owned<xcb_intern_atom_reply_t> r(xcb_intern_atom_reply(
        c_, xcb_intern_atom(c_, 0, static_cast<std::uint16_t>(name.size()), name.c_str()), nullptr));
    return r ? r->atom : XCB_NONE;
}

std::string FocusedReader::name(xcb_atom_t atom) {
    Owned<xcb_get_atom_name_reply_t> r(xcb_get_atom_name_reply(c_, xcb_get_atom_name(c_, atom), nullptr));
    if (!r) return {};
    return {xcb_get_atom_name_name(r.get()), static_cast<std::size_t>(xcb_get_atom_name_name_length(r.get()))};
}

xcb_generic_event_t* FocusedReader::next(Clock::time_point deadline) {
    for (;;) {
        if (xcb_generic_event_t* e = xcb_poll_for_event(c_)) return e;
        // Rounding up turns 0.4 ms left into a 1 ms wait, rather than 0, which would return before
        // the deadline.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0 || xcb_connection_has_error(c_)) return nullptr;
        pollfd pfd{xcb_get_file_descriptor(c_), POLLIN, 0};
        // The poll's result is not checked: the loop goes back to xcb_poll_for_event, and
        // connection errors are caught by the check above.
        poll(&pfd, 1, static_cast<int>(left));
    }
}

std::optional<FocusedReader::Answer> FocusedReader::read(const std::string& selection, const std::string& target,
                                                         std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    const xcb_atom_t property = atom("VELM_TEST_PASTE");
    // A value left by an earlier read would otherwise be taken as this answer.
    xcb_delete_property(c_, window_, property);
    xcb_convert_selection(c_, window_, atom(selection), atom(target), property, XCB_CURRENT_TIME);
    xcb_flush(c_);
    // Takes the property's whole value and deletes it, which asks an owner
    // sending in pieces for the next one.
    auto take = [&](Answer& into) {
        Owned<xcb_get_property_reply_t> r(xcb_get_property_reply(
            c_, xcb_get_property(c_, 1, window_, property, XCB_GET_PROPERTY_TYPE_ANY, 0, 1U << 28), nullptr));
        if (!r || r->type == XCB_NONE) return false;
        into.type = name(r->type);
        into.format = r->format;
        into.bytes.assign(static_cast<const char*>(xcb_get_property_value(r.get())),
                          static_cast<std::size_t>(xcb_get_property_value_length(r.get())));
        return true;
    };
    Answer answer;
    bool pieces = false;
    std::string whole;
    while (xcb_generic_event_t* e = next(deadline)) {
        const auto kind = e->response_type & 0x7F;
        Owned<xcb_generic_event_t> event(e);
        if (kind == XCB_SELECTION_NOTIFY && !pieces) {
            const auto* n = reinterpret_cast<const xcb_selection_notify_event_t*>(e);
            // A property of None means the owner refused the conversion.
            if (n->property == XCB_NONE || !take(answer)) return std::nullopt;
            if (answer.type != "INCR") return answer;
            pieces = true;  // deleting the announcement asked for the first piece
        } else if (kind == XCB_PROPERTY_NOTIFY && pieces) {
            const auto* p = reinterpret_cast<const xcb_property_notify_event_t*>(e);
            if (p->atom != property || p->state != XCB_PROPERTY_NEW_VALUE) continue;
            Answer piece;
            if (!take(piece)) continue;
            // An empty piece ends an incremental transfer; its type and format are returned with
            // all the bytes gathered.
            if (piece.bytes.empty()) {
                piece.bytes = std::move(whole);
                return piece;
            }
            whole += piece.bytes;
        }
    }
    // The deadline passed or the connection failed before a whole answer came.
    return std::nullopt;
}

}  // namespace velm::test
