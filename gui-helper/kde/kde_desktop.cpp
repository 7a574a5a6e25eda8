#include "kde_desktop.h"

#include <linux/input-event-codes.h>
#include <poll.h>
#include <wayland-client.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "fake-input-client.h"
#include "front_end.h"
#include "keycodes.h"

namespace velm::helper {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Absolute motion came in version 3, keys in version 4.
constexpr std::uint32_t FAKE_INPUT_VERSION = 4;
constexpr milliseconds ROUNDTRIP_LIMIT{2000};
// KWin adds the fake devices to the seat when we bind, and clients make
// their pointer and keyboard objects after that; what we send before they
// have is lost. No event tells us when they are done: measured, 60 ms was
// enough for every click and paste to arrive.
constexpr milliseconds SETTLE{60};

struct Found {
    std::uint32_t name = 0;
    std::uint32_t version = 0;
};

void onGlobal(void* data, wl_registry*, std::uint32_t name, const char* interface, std::uint32_t version) {
    if (std::strcmp(interface, org_kde_kwin_fake_input_interface.name) == 0) *static_cast<Found*>(data) = {name, version};
}

void onGlobalRemove(void*, wl_registry*, std::uint32_t) {}

const wl_registry_listener REGISTRY = {onGlobal, onGlobalRemove};

void onDone(void* data, wl_callback*, std::uint32_t) { *static_cast<bool*>(data) = true; }

const wl_callback_listener SYNC = {onDone};

// Handles events until the compositor has handled all we sent, within
// `limit`. False when it did not answer or the connection broke.
bool roundtrip(wl_display* d, milliseconds limit) {
    bool done = false;
    wl_callback* cb = wl_display_sync(d);
    wl_callback_add_listener(cb, &SYNC, &done);
    const auto until = Clock::now() + limit;
    while (!done) {
        if (wl_display_flush(d) < 0 && errno != EAGAIN) break;
        if (wl_display_dispatch_pending(d) < 0) break;
        if (done) break;
        const auto left = std::chrono::ceil<milliseconds>(until - Clock::now()).count();
        if (left <= 0) break;
        pollfd pfd{wl_display_get_fd(d), POLLIN, 0};
        if (wl_display_prepare_read(d) != 0) continue;
        if (poll(&pfd, 1, static_cast<int>(left)) > 0) {
            if (wl_display_read_events(d) < 0) break;
        } else {
            wl_display_cancel_read(d);
        }
    }
    wl_callback_destroy(cb);
    return done;
}

class KdeDesktop final : public Desktop {
public:
    KdeDesktop(wl_display* d, wl_registry* r, org_kde_kwin_fake_input* input, std::string command)
        : d_(d), registry_(r), input_(input), command_(std::move(command)) {}

    ~KdeDesktop() override {
        while (!held_.empty()) keyEvent(held_.back(), false);
        // Everything sent has been carried out before the device goes.
        roundtrip(d_, ROUNDTRIP_LIMIT);
        org_kde_kwin_fake_input_destroy(input_);
        wl_registry_destroy(registry_);
        wl_display_disconnect(d_);
    }

    void movePointer(double x, double y) override {
        org_kde_kwin_fake_input_pointer_motion_absolute(input_, wl_fixed_from_int(toPixel(x)), wl_fixed_from_int(toPixel(y)));
        flush();
    }

    void mouseButton(MouseButton button, bool down, double x, double y, int) override {
        movePointer(x, y);
        org_kde_kwin_fake_input_button(input_, button == MouseButton::right ? BTN_RIGHT : BTN_LEFT,
                                       down ? WL_POINTER_BUTTON_STATE_PRESSED : WL_POINTER_BUTTON_STATE_RELEASED);
        flush();
    }

    void key(std::uint16_t code, bool down, Modifiers held) override {
        const auto modifiers = modifierKeyCodes(held);
        // Modifiers go down before the key and come up after it.
        if (down) {
            for (auto m : modifiers) keyEvent(m, true);
            keyEvent(code, true);
        } else {
            keyEvent(code, false);
            for (auto m = modifiers.rbegin(); m != modifiers.rend(); ++m) keyEvent(*m, false);
        }
        flush();
    }

    void pasteKey(bool down) override {
        if (down) {
            keyEvent(KEY_LEFTSHIFT, true);
            keyEvent(KEY_INSERT, true);
        } else {
            keyEvent(KEY_INSERT, false);
            keyEvent(KEY_LEFTSHIFT, false);
        }
        flush();
    }

    // The clipboard needs the data-control protocol, which this desktop does
    // not drive yet: say so rather than paste nothing.
    std::optional<std::string> selectionText(Selection) override { noClipboard(); }
    void setSelectionText(Selection, const std::optional<std::string>&) override { noClipboard(); }

    void wait(std::chrono::microseconds d) override {
        const auto until = Clock::now() + d;
        for (;;) {
            const auto left = std::chrono::ceil<milliseconds>(until - Clock::now()).count();
            if (left <= 0) break;
            pollfd pfd{wl_display_get_fd(d_), POLLIN, 0};
            if (wl_display_prepare_read(d_) != 0) {
                wl_display_dispatch_pending(d_);
                continue;
            }
            if (poll(&pfd, 1, static_cast<int>(left)) > 0) {
                if (wl_display_read_events(d_) < 0) lost();
                wl_display_dispatch_pending(d_);
            } else {
                wl_display_cancel_read(d_);
            }
        }
    }

    void waitForPaste(milliseconds) override {}
    void persistSelections() override {}

    // After binding: let the compositor and its clients take in the new devices.
    void settle() {
        if (!roundtrip(d_, ROUNDTRIP_LIMIT)) lost();
        wait(SETTLE);
    }

private:
    static int toPixel(double v) {
        if (std::isnan(v)) return 0;
        return static_cast<int>(std::lround(std::clamp(v, 0.0, 65535.0)));
    }

    [[noreturn]] void noClipboard() { die(command_ + ": this desktop offers no clipboard control to the helper yet"); }

    [[noreturn]] void lost() { die(command_ + ": the connection to KWin was lost"); }

    void flush() {
        if (wl_display_flush(d_) < 0 && errno != EAGAIN) lost();
    }

    void keyEvent(std::uint16_t evdev, bool down) {
        org_kde_kwin_fake_input_keyboard_key(input_, evdev,
                                             down ? WL_KEYBOARD_KEY_STATE_PRESSED : WL_KEYBOARD_KEY_STATE_RELEASED);
        if (down) held_.push_back(evdev);
        else std::erase(held_, evdev);
    }

    wl_display* d_;
    wl_registry* registry_;
    org_kde_kwin_fake_input* input_;
    std::string command_;
    std::vector<std::uint16_t> held_;  // keys we pressed and have not released, in order
};

}  // namespace

std::unique_ptr<Desktop> openKdeDesktop(const std::string& command, std::string& why) {
    wl_display* d = wl_display_connect(nullptr);
    if (!d) {
        why = "cannot connect to the Wayland compositor";
        return nullptr;
    }
    Found found;
    wl_registry* registry = wl_display_get_registry(d);
    wl_registry_add_listener(registry, &REGISTRY, &found);
    if (!roundtrip(d, ROUNDTRIP_LIMIT)) {
        wl_registry_destroy(registry);
        wl_display_disconnect(d);
        why = "the Wayland compositor does not answer";
        return nullptr;
    }
    if (found.version < FAKE_INPUT_VERSION) {
        wl_registry_destroy(registry);
        wl_display_disconnect(d);
        // KWin hides it from programs that no desktop entry names.
        why = found.name ? "KWin's fake input is too old" : "KWin does not offer fake input to this program";
        return nullptr;
    }
    auto* input = static_cast<org_kde_kwin_fake_input*>(
        wl_registry_bind(registry, found.name, &org_kde_kwin_fake_input_interface, FAKE_INPUT_VERSION));
    org_kde_kwin_fake_input_authenticate(input, "velm-gui-helper", "remote repair by the customer's technician");
    auto desktop = std::make_unique<KdeDesktop>(d, registry, input, command);
    desktop->settle();
    return desktop;
}

}  // namespace velm::helper
