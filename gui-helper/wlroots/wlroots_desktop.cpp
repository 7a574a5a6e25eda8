#include "wlroots_desktop.h"

#include <linux/input-event-codes.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "data_control.h"
#include "keeper.h"
#include "keymap.h"
#include "outputs.h"
#include "seat.h"
#include "virtual-keyboard-unstable-v1-client-protocol.h"
#include "wlr-virtual-pointer-unstable-v1-client-protocol.h"

namespace velm::helper::wlroots {

namespace {

using std::chrono::milliseconds;
using wayland::Clock;

constexpr milliseconds ANSWER_LIMIT{2000};
constexpr milliseconds READ_LIMIT{1000};
// The compositor announces a new device's capability on the seat; clients then
// ask for their wl_pointer / wl_keyboard, which nothing lets us observe.
// Events sent before they have it are lost (sway: with no wait 2 of 20 clicks
// arrived, with 10 ms all did), so after the proven announcement we allow this.
constexpr milliseconds CLIENT_SETTLE{25};
constexpr std::uint32_t KEYMAP_FORMAT_XKB_V1 = 1;


std::uint32_t nowMs() {
    return static_cast<std::uint32_t>(
        std::chrono::duration_cast<milliseconds>(Clock::now().time_since_epoch()).count());
}

class WlrootsDesktop final : public Desktop {
public:
    explicit WlrootsDesktop(std::unique_ptr<wayland::Connection> connection) : c_(std::move(connection)) {}

    ~WlrootsDesktop() override {
        // Whatever was sent reaches the compositor before the devices go.
        c_->roundtrip(ANSWER_LIMIT);
        clipboard_.reset();
        layout_.reset();
        if (pointer_) zwlr_virtual_pointer_v1_destroy(pointer_);
        if (pointerManager_) zwlr_virtual_pointer_manager_v1_destroy(pointerManager_);
        if (keyboard_) zwp_virtual_keyboard_v1_destroy(keyboard_);
        if (keyboardManager_) zwp_virtual_keyboard_manager_v1_destroy(keyboardManager_);
        seat_.reset();
    }

    // Binds the seat and creates what `needs` asks for; the words of what is missing otherwise.
    std::string start(const Needs& needs) {
        seat_ = wayland::Seat::open(*c_, ANSWER_LIMIT);
        wl_seat* seat = seat_ ? seat_->get() : nullptr;
        if (needs.pointer) {
            pointerManager_ = static_cast<zwlr_virtual_pointer_manager_v1*>(
                c_->bind(zwlr_virtual_pointer_manager_v1_interface, 1));
            if (!pointerManager_) return "no pointer control";
            layout_ = std::make_unique<wayland::OutputLayout>(*c_);
            if (layout_->outputs().empty()) return "no pointer control (no output)";
        }
        if (needs.keyboard) {
            auto* manager = static_cast<zwp_virtual_keyboard_manager_v1*>(
                c_->bind(zwp_virtual_keyboard_manager_v1_interface, 1));
            keymap_ = wayland::usKeymap();
            if (!manager || !seat || !keymap_) return "no keyboard control";
            keyboardManager_ = manager;
        }
        if (needs.clipboard) {
            clipboard_ = wayland::DataControl::open(*c_, seat);
            if (!clipboard_) return "no clipboard control";
        }
        if (pointerManager_) {
            const auto before = capabilities();
            pointer_ = zwlr_virtual_pointer_manager_v1_create_virtual_pointer(pointerManager_, seat);
            if (!settle(WL_SEAT_CAPABILITY_POINTER, before)) return "no pointer control (no answer)";
        }
        if (keyboardManager_) {
            const auto before = capabilities();
            keyboard_ = zwp_virtual_keyboard_manager_v1_create_virtual_keyboard(keyboardManager_, seat);
            zwp_virtual_keyboard_v1_keymap(keyboard_, KEYMAP_FORMAT_XKB_V1, keymap_->fd.get(), keymap_->size);
            if (!settle(WL_SEAT_CAPABILITY_KEYBOARD, before)) return "no keyboard control (no answer)";
        }
        return {};
    }

    void movePointer(double x, double y) override {
        const auto extent = layout_->extent();
        const auto px = static_cast<std::uint32_t>(std::clamp(std::lround(x), 0L, long(extent.width - 1)));
        const auto py = static_cast<std::uint32_t>(std::clamp(std::lround(y), 0L, long(extent.height - 1)));
        zwlr_virtual_pointer_v1_motion_absolute(pointer_, nowMs(), px, py, static_cast<std::uint32_t>(extent.width),
                                                static_cast<std::uint32_t>(extent.height));
        zwlr_virtual_pointer_v1_frame(pointer_);
        wl_display_flush(c_->display());
    }

    void mouseButton(MouseButton button, bool down, double x, double y, int) override {
        movePointer(x, y);
        zwlr_virtual_pointer_v1_button(pointer_, nowMs(), button == MouseButton::left ? BTN_LEFT : BTN_RIGHT,
                                       down ? WL_POINTER_BUTTON_STATE_PRESSED : WL_POINTER_BUTTON_STATE_RELEASED);
        zwlr_virtual_pointer_v1_frame(pointer_);
        wl_display_flush(c_->display());
    }

    void key(std::uint16_t code, bool down, Modifiers modifiers) override {
        press(code, down, modifierMask(modifiers));
    }

    void pasteKey(bool down) override { press(KEY_INSERT, down, keymap_->shift); }

    std::optional<std::string> selectionText(Selection which) override {
        return clipboard_->text(which, READ_LIMIT);
    }

    void setSelectionText(Selection which, const std::optional<std::string>& text) override {
        clipboard_->offer(which, text);
        c_->roundtrip(ANSWER_LIMIT);
    }

    void wait(std::chrono::microseconds d) override {
        c_->dispatchUntil([] { return STOP_SIGNAL != 0; }, Clock::now() + d);
    }

    void waitForPaste(milliseconds limit) override {
        c_->dispatchUntil([&] { return clipboard_->served() || STOP_SIGNAL != 0; }, Clock::now() + limit);
    }

    bool pasteTakenOver() override { return clipboard_->takenOverUnserved(); }

    void persistSelections() override {
        std::vector<std::pair<Selection, std::string>> texts;
        for (const auto which : {Selection::clipboard, Selection::primary})
            if (auto text = clipboard_->offered(which)) texts.emplace_back(which, std::move(*text));
        wayland::startClipboardKeeper(texts);
    }

private:
    std::uint32_t capabilities() const { return seat_ ? seat_->capabilities() : 0; }

    // With no seat to watch, the round trip is all the proof there is.
    bool settle(std::uint32_t capability, std::uint32_t before) {
        if (!seat_) return c_->roundtrip(ANSWER_LIMIT);
        return seat_->settleNewDevice(capability, before, ANSWER_LIMIT, CLIENT_SETTLE);
    }

    std::uint32_t modifierMask(Modifiers modifiers) const {
        std::uint32_t mask = 0;
        if (modifiers.has(Modifier::shift)) mask |= keymap_->shift;
        if (modifiers.has(Modifier::control)) mask |= keymap_->control;
        if (modifiers.has(Modifier::option)) mask |= keymap_->alt;
        if (modifiers.has(Modifier::command)) mask |= keymap_->super;
        return mask;
    }

    // The modifiers hold from before the press until after the release.
    void press(std::uint32_t evdev, bool down, std::uint32_t mask) {
        if (down) zwp_virtual_keyboard_v1_modifiers(keyboard_, mask, 0, 0, 0);
        zwp_virtual_keyboard_v1_key(keyboard_, nowMs(), evdev,
                                    down ? WL_KEYBOARD_KEY_STATE_PRESSED : WL_KEYBOARD_KEY_STATE_RELEASED);
        if (!down) zwp_virtual_keyboard_v1_modifiers(keyboard_, 0, 0, 0, 0);
        wl_display_flush(c_->display());
    }

    std::unique_ptr<wayland::Connection> c_;
    std::unique_ptr<wayland::Seat> seat_;
    std::unique_ptr<wayland::OutputLayout> layout_;
    zwlr_virtual_pointer_manager_v1* pointerManager_ = nullptr;
    zwlr_virtual_pointer_v1* pointer_ = nullptr;
    zwp_virtual_keyboard_manager_v1* keyboardManager_ = nullptr;
    zwp_virtual_keyboard_v1* keyboard_ = nullptr;
    std::optional<wayland::Keymap> keymap_;
    std::unique_ptr<wayland::DataControl> clipboard_;
};

}  // namespace

std::variant<std::unique_ptr<Desktop>, std::string> openWlrootsDesktop(std::unique_ptr<wayland::Connection> connection,
                                                                      const Needs& needs) {
    auto desktop = std::make_unique<WlrootsDesktop>(std::move(connection));
    if (auto missing = desktop->start(needs); !missing.empty()) return missing;
    return std::unique_ptr<Desktop>(std::move(desktop));
}

}  // namespace velm::helper::wlroots
