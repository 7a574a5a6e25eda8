// A minimal clipboard manager for the tests: owns CLIPBOARD_MANAGER and, when
// asked to SAVE_TARGETS, fetches the CLIPBOARD text and serves it itself from
// then on. Ends when the display goes away.
#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// main sets this connection and window before atom and notify use them.
xcb_connection_t* c;
xcb_window_t window;

// Returns XCB_NONE when no reply comes back, and frees the reply.
xcb_atom_t atom(const char* name) {
    auto* r = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, static_cast<std::uint16_t>(std::strlen(name)), name),
                                    nullptr);
    xcb_atom_t a = r ? r->atom : XCB_NONE;
    std::free(r);
    return a;
}

// Builds a SelectionNotify in the 32-byte buffer that xcb_send_event sends. A property of XCB_NONE
// tells the requestor that the request was refused.
void notify(const xcb_selection_request_event_t& req, xcb_atom_t property) {
    char buffer[32] = {};
    auto* n = reinterpret_cast<xcb_selection_notify_event_t*>(buffer);
    n->response_type = XCB_SELECTION_NOTIFY;
    n->time = req.time;
    n->requestor = req.requestor;
    n->selection = req.selection;
    n->target = req.target;
    n->property = property;
    // With an empty event mask, the event goes to the client that created the requestor window.
    xcb_send_event(c, 0, req.requestor, 0, buffer);
    xcb_flush(c);
}

}  // namespace

int main() {
    c = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(c)) return 1;
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    window = xcb_generate_id(c);
    // A 1x1 input-only window, never mapped. It serves only as selection owner and as the holder
    // of the fetched property.
    xcb_create_window(c, 0, window, screen->root, 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY, 0, 0, nullptr);
    const xcb_atom_t manager = atom("CLIPBOARD_MANAGER"), save = atom("SAVE_TARGETS"), clipboard = atom("CLIPBOARD"),
                     utf8 = atom("UTF8_STRING"), targets = atom("TARGETS"), saved = atom("SAVED");
    xcb_set_selection_owner(c, window, manager, XCB_CURRENT_TIME);
    xcb_flush(c);

    std::string text;
    bool holding = false;
    while (xcb_generic_event_t* e = xcb_wait_for_event(c)) {
        // Masking with 0x7F clears the bit that marks events sent with SendEvent.
        if ((e->response_type & 0x7F) == XCB_SELECTION_REQUEST) {
            const auto req = *reinterpret_cast<xcb_selection_request_event_t*>(e);
            if (req.selection == manager && req.target == save) {
                // Fetch the text from the current owner, then take its place.
                xcb_convert_selection(c, window, clipboard, utf8, saved, XCB_CURRENT_TIME);
                xcb_flush(c);
                bool got = false;
                // Until the SelectionNotify arrives, any other event is freed unanswered.
                while (xcb_generic_event_t* f = xcb_wait_for_event(c)) {
                    const bool done = (f->response_type & 0x7F) == XCB_SELECTION_NOTIFY;
                    if (done) {
                        auto* sn = reinterpret_cast<xcb_selection_notify_event_t*>(f);
                        if (sn->property != XCB_NONE) {
                            auto* p = xcb_get_property_reply(
                                c, xcb_get_property(c, 1, window, saved, XCB_GET_PROPERTY_TYPE_ANY, 0, 1 << 20),
                                nullptr);
                            if (p) {
                                text.assign(static_cast<const char*>(xcb_get_property_value(p)),
                                            static_cast<std::size_t>(xcb_get_property_value_length(p)));
                                got = true;
                            }
                            std::free(p);
                        }
                    }
                    std::free(f);
                    if (done) break;
                }
                // CLIPBOARD is taken only when text came back. Otherwise the previous owner keeps
                // it.
                if (got) {
                    xcb_set_selection_owner(c, window, clipboard, XCB_CURRENT_TIME);
                    holding = true;
                }
                // Answers the SAVE_TARGETS request: its own property on success, XCB_NONE on
                // failure.
                notify(req, got ? req.property : XCB_NONE);
            } else if (req.selection == clipboard && holding && (req.target == utf8 || req.target == targets)) {
                // UTF8_STRING gets the saved bytes in 8-bit format. TARGETS gets a one-atom list,
                // in 32-bit format, naming only UTF8_STRING.
                if (req.target == utf8)
                    xcb_change_property(c, XCB_PROP_MODE_REPLACE, req.requestor, req.property, utf8, 8,
                                        static_cast<std::uint32_t>(text.size()), text.data());
                else
                    xcb_change_property(c, XCB_PROP_MODE_REPLACE, req.requestor, req.property, XCB_ATOM_ATOM, 32, 1,
                                        &utf8);
                notify(req, req.property);
            } else {
                // Refuses every other selection or target, including CLIPBOARD before any save has
                // succeeded.
                notify(req, XCB_NONE);
            }
        } else if ((e->response_type & 0x7F) == XCB_SELECTION_CLEAR) {
            // Another client took a selection, so CLIPBOARD requests are refused from here on
            // until the next successful save.
            holding = false;
        }
        std::free(e);
    }
    // Reached once xcb_wait_for_event returns null, when the connection to the display is lost.
    return 0;
}
