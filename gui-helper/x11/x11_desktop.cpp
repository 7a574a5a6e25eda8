#include "x11_desktop.h"

#include <linux/input-event-codes.h>
#include <poll.h>
#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <set>
#include <vector>

#include "keeper.h"
#include "keycodes.h"
#include "selections.h"
#include "xcb.h"

namespace velm::helper {

namespace {

using x11::Clock;

constexpr auto READ_LIMIT = std::chrono::seconds(1);
constexpr auto MANAGER_LIMIT = std::chrono::seconds(2);
// How long an unfinished large transfer may hold up the exit.
constexpr auto TRANSFER_GRACE = std::chrono::seconds(1);

// X numbers keys 8 higher than Linux does, and only up to 255.
constexpr std::uint16_t LINUX_TO_X_KEYCODE = 8;
constexpr std::uint16_t LAST_X_KEYCODE = 255;

constexpr std::uint8_t X_BUTTON_LEFT = 1;
constexpr std::uint8_t X_BUTTON_RIGHT = 3;

std::int16_t toXCoordinate(double v) {
    if (std::isnan(v)) return 0;
    return static_cast<std::int16_t>(std::lround(std::clamp(v, -32768.0, 32767.0)));
}

class X11Desktop final : public Desktop {
public:
    X11Desktop(xcb_connection_t* c, xcb_window_t root, std::string display)
        : c_(c), root_(root), display_(std::move(display)) {}

    ~X11Desktop() override {
        releaseHeldKeys();
        if (selections_)
            selections_->serve(Clock::now() + TRANSFER_GRACE, [&] { return !selections_->transferring(); });
        selections_.reset();
        // One round trip: everything sent has been carried out before we go.
        std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));
        xcb_disconnect(c_);
    }

    void movePointer(double x, double y) override {
        fakeMotion(x, y);
        xcb_flush(c_);
    }

    void mouseButton(MouseButton button, bool down, double x, double y, int) override {
        // X numbers clicks by timing on the receiving side; the position is the pointer's.
        fakeMotion(x, y);
        xcb_test_fake_input(c_, down ? XCB_BUTTON_PRESS : XCB_BUTTON_RELEASE,
                            button == MouseButton::right ? X_BUTTON_RIGHT : X_BUTTON_LEFT, XCB_CURRENT_TIME, XCB_NONE,
                            0, 0, 0);
        xcb_flush(c_);
    }

    void key(std::uint16_t code, bool down, Modifiers modifiers) override {
        if (code > LAST_X_KEYCODE - LINUX_TO_X_KEYCODE) return;
        chord(code, down, modifierKeyCodes(modifiers));
    }

    void pasteKey(bool down) override {
        if (down) selections().forgetDeliveries();
        chord(KEY_INSERT, down, modifierKeyCodes({Modifier::shift}));
    }

    std::optional<std::string> selectionText(Selection which) override {
        return selections().read(atomOf(which), READ_LIMIT);
    }

    void setSelectionText(Selection which, const std::optional<std::string>& text) override {
        if (text) {
            selections().own(atomOf(which), *text);
            offered_.insert(atomOf(which));
        } else {
            selections().release(atomOf(which));
            offered_.erase(atomOf(which));
        }
    }

    void wait(std::chrono::microseconds d) override {
        const auto until = Clock::now() + d;
        if (selections_) {
            selections_->serve(until, [] { return STOP_SIGNAL != 0; });
            return;
        }
        // Nothing owned, so nothing to answer: just let the time pass on the connection.
        while (Clock::now() < until && !xcb_connection_has_error(c_) && !STOP_SIGNAL) {
            while (xcb_generic_event_t* event = xcb_poll_for_event(c_)) std::free(event);
            pollfd pfd{xcb_get_file_descriptor(c_), POLLIN, 0};
            poll(&pfd, 1, static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count()));
        }
    }

    void waitForPaste(std::chrono::milliseconds limit) override {
        auto& s = selections();
        s.serve(Clock::now() + limit,
                [&] { return s.textDelivered() || s.ownedTexts().empty() || STOP_SIGNAL != 0; });
    }

    bool pasteTakenOver() override {
        if (!selections_ || selections_->textDelivered()) return false;
        selections_->serve(Clock::now());  // take in any SelectionClear first
        for (auto selection : offered_)
            if (!selections_->owns(selection)) return true;
        return false;
    }

    void persistSelections() override {
        if (!selections_) return;  // never owned anything
        auto& s = *selections_;
        s.serve(Clock::now());  // take in any SelectionClear first
        if (s.owns(s.clipboard()) && s.handOverClipboard(MANAGER_LIMIT)) s.release(s.clipboard());
        std::vector<std::pair<std::string, std::string>> keep;
        for (auto& [selection, text] : s.ownedTexts())
            keep.emplace_back(selection == s.clipboard() ? "CLIPBOARD" : "PRIMARY", std::move(text));
        x11::startSelectionKeeper(display_, keep);
    }

private:
    // Made on first use: pointer and key commands need no window and no atoms.
    x11::SelectionServer& selections() {
        if (!selections_) selections_.emplace(c_, root_);
        return *selections_;
    }

    xcb_atom_t atomOf(Selection which) {
        return which == Selection::clipboard ? selections().clipboard() : selections().primary();
    }

    void fakeMotion(double x, double y) {
        xcb_test_fake_input(c_, XCB_MOTION_NOTIFY, 0, XCB_CURRENT_TIME, root_, toXCoordinate(x), toXCoordinate(y), 0);
    }

    void fakeKey(std::uint16_t code, bool down) {
        const auto keycode = static_cast<std::uint8_t>(code + LINUX_TO_X_KEYCODE);
        xcb_test_fake_input(c_, down ? XCB_KEY_PRESS : XCB_KEY_RELEASE, keycode, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
        if (down) {
            held_.push_back(code);
        } else {
            std::erase(held_, code);
        }
    }

    void chord(std::uint16_t code, bool down, const std::vector<std::uint16_t>& modifiers) {
        chordEvents(code, down, modifiers, [&](std::uint16_t k, bool d) { fakeKey(k, d); });
        xcb_flush(c_);
    }

    void releaseHeldKeys() {
        while (!held_.empty()) fakeKey(held_.back(), false);
        xcb_flush(c_);
    }

    xcb_connection_t* c_;
    xcb_window_t root_;
    std::string display_;
    std::optional<x11::SelectionServer> selections_;
    std::vector<std::uint16_t> held_;  // keys we pressed and have not released, in order
    std::set<xcb_atom_t> offered_;     // selections we took with a text and did not give up
};

}  // namespace

std::unique_ptr<Desktop> openX11Desktop() {
    const char* display = std::getenv("DISPLAY");
    if (!display || !*display) return nullptr;
    XcbScreen x = connectXcb(display);
    return openX11DesktopOn(std::move(x.connection), display);
}

std::unique_ptr<Desktop> openX11DesktopOn(XcbConnection connection, const std::string& display) {
    XcbScreen x = screenOf(std::move(connection), display.c_str());
    if (!x.connection) return nullptr;
    const xcb_query_extension_reply_t* xtest = xcb_get_extension_data(x.connection.get(), &xcb_test_id);
    if (!xtest || !xtest->present) return nullptr;
    const xcb_window_t root = x.screen->root;
    return std::make_unique<X11Desktop>(x.connection.release(), root, display);
}

}  // namespace velm::helper
