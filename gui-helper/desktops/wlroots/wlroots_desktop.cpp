#include "desktops/wlroots/wlroots_desktop.h"

#include <linux/input-event-codes.h>

#include <algorithm>
#include <vector>

#include "desktops/held_input.h"
#include "desktops/wayland/data_control.h"
#include "desktops/wayland/keeper.h"
#include "desktops/wayland/keymap.h"
#include "desktops/wayland/outputs.h"
#include "desktops/wayland/seat.h"
#include "time_limits.h"
#include "virtual-keyboard-unstable-v1-client-protocol.h"
#include "wlr-virtual-pointer-unstable-v1-client-protocol.h"

namespace velm::helper::desktops::wlroots {

namespace {

using std::chrono::milliseconds;
using wayland::Clock;

// The compositor announces a new device's capability on the seat; clients then
// ask for their wl_pointer / wl_keyboard, which nothing lets us observe.
// Events sent before they have it are lost (sway: with no wait 2 of 20 clicks
// arrived, with 10 ms all did), so after the proven announcement we allow this.
// A seat that had a pointer or keyboard already needs none of it.
constexpr milliseconds CLIENT_SETTLE{25};
constexpr std::uint32_t KEYMAP_FORMAT_XKB_V1 = 1;

std::uint32_t nowMs() {
    return static_cast<std::uint32_t>(
        std::chrono::duration_cast<milliseconds>(Clock::now().time_since_epoch()).count());
}

class WlrootsDesktop final : public Desktop {
public:
    WlrootsDesktop(std::unique_ptr<wayland::Connection> connection, DesktopRequest request)
        : c_(std::move(connection)), request_(std::move(request)) {}

    ~WlrootsDesktop() override {
        releaseHeld();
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
            if (manager && seat) keymap_ = wayland::customerKeymap(*c_, *seat_, ANSWER_LIMIT);
            if (manager && seat && !keymap_) keymap_ = wayland::fallbackKeymap();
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
        // On a seat without a keyboard, clients make theirs only once ours is
        // announced: the sooner, the more time they have before the first key.
        if (keyboardManager_ && !(capabilities() & WL_SEAT_CAPABILITY_KEYBOARD)) makeKeyboard();
        return {};
    }

    void movePointer(double x, double y) override {
        const auto at = layout_->place(x, y);
        // A pointer that comes onto a window from elsewhere reaches it as an
        // enter event alone, which toolkits do not report as a move; a step
        // off by one point and back makes it a motion to the point there
        // too, as on X11.
        auto beside = layout_->place(at.x + 1, at.y);
        if (beside.x == at.x) beside = layout_->place(at.x - 1, at.y);
        for (const auto& p : {at, beside, at}) motionTo(p);
        wl_display_flush(c_->display());
    }

    void mouseButton(MouseButton button, bool down, double x, double y) override {
        motionTo(layout_->place(x, y));
        held_.button(button == MouseButton::left ? BTN_LEFT : BTN_RIGHT, down);
        wl_display_flush(c_->display());
    }

    void key(std::uint16_t code, bool down, Modifiers modifiers) override {
        held_.chord(code, down, modifiers);
        wl_display_flush(c_->display());
    }

    void pasteKey(bool down) override {
        // Only a read from here on is the paste's.
        if (down && clipboard_) clipboard_->pasteKeyDown();
        held_.chord(KEY_INSERT, down, {Modifier::shift});
        wl_display_flush(c_->display());
    }

    // Offers go out at once and need no answer: the compositor takes them
    // before the paste key, which comes after them on the same connection.
    void setSelectionText(Selection which, const std::optional<std::string>& text) override {
        clipboard_->offer(which, text);
        wl_display_flush(c_->display());
    }

    Result<SelectionContents> saveSelection(Selection which, std::size_t budget) override {
        return clipboard_->save(which, budget, READ_LIMIT);
    }

    void restoreSelection(Selection which, const SelectionContents& contents) override {
        clipboard_->offer(which, contents);
        wl_display_flush(c_->display());
    }

    void wait(std::chrono::microseconds d) override {
        c_->dispatchUntil([&] { return request_.stopped(); }, Clock::now() + d);
    }

    void waitForPaste(milliseconds limit) override {
        clipboard_->waitForPaste(limit, [&] { return request_.stopped(); });
    }

    PasteOutcome pasteOutcome() override { return clipboard_->pasteOutcome(); }

    // The compositor has taken what we gave back before the keeper offers it
    // on: else our offer, coming later, would win and die with us.
    void persistSelections() override {
        c_->roundtrip(ANSWER_LIMIT);
        wayland::startClipboardKeeper(clipboard_->offeredSelections());
    }

    void releaseAll() override {
        releaseHeld();
        // Released only once the compositor has read it: a client that hangs
        // up is dropped with whatever it sent last unread.
        c_->roundtrip(ANSWER_LIMIT);
    }

private:
    std::uint32_t capabilities() const { return seat_ ? seat_->capabilities() : 0; }

    // A device that gives the seat what it had already needs no wait: the
    // compositor takes our requests in order, and the round trip at the end
    // proves it read them all (meanwhile it works on the new keyboard's
    // keymap while the command holds its key). With no seat to watch, the
    // round trip is all the proof there is.
    bool settle(std::uint32_t capability, std::uint32_t before) {
        if (!seat_) return c_->roundtrip(ANSWER_LIMIT);
        if ((before & capability) == capability) return true;
        return seat_->settleNewDevice(capability, before, ANSWER_LIMIT, CLIENT_SETTLE);
    }

    void motionTo(Point at) {
        const auto extent = layout_->extent();
        zwlr_virtual_pointer_v1_motion_absolute(pointer_, nowMs(), static_cast<std::uint32_t>(at.x),
                                                static_cast<std::uint32_t>(at.y),
                                                static_cast<std::uint32_t>(extent.width),
                                                static_cast<std::uint32_t>(extent.height));
        zwlr_virtual_pointer_v1_frame(pointer_);
    }

    // On a seat that has a keyboard, ours is made at its first key: the
    // compositor builds it from the keymap while the command holds that key,
    // instead of before anything else the command asks of it (the
    // selections' reads).
    void makeKeyboard() {
        const auto before = capabilities();
        keyboard_ = zwp_virtual_keyboard_manager_v1_create_virtual_keyboard(keyboardManager_, seat_->get());
        zwp_virtual_keyboard_v1_keymap(keyboard_, KEYMAP_FORMAT_XKB_V1, keymap_->fd.get(), keymap_->size);
        keymap_.reset();
        // A compositor that does not answer leaves the command to its own bounds.
        settle(WL_SEAT_CAPABILITY_KEYBOARD, before);
    }

    // Modifiers go down as keys of their own, as a real keyboard's do; the
    // compositor takes a virtual keyboard's keys as they come (wlroots does
    // not work the modifier state out from them), so the state the held
    // modifier keys make follows each of them.
    void keyEvent(std::uint32_t evdev, bool down) {
        if (!keyboard_ && down) makeKeyboard();
        if (!keyboard_) return;
        zwp_virtual_keyboard_v1_key(keyboard_, nowMs(), evdev,
                                    down ? WL_KEYBOARD_KEY_STATE_PRESSED : WL_KEYBOARD_KEY_STATE_RELEASED);
        if (modifierMask(evdev) == 0) return;
        std::uint32_t depressed = 0;
        for (const auto held : held_.keys()) depressed |= modifierMask(held);
        zwp_virtual_keyboard_v1_modifiers(keyboard_, depressed, 0, 0, 0);
    }

    // The modifier a key of ours holds, as a mask of the real modifiers
    // (Shift, Lock, Control, Mod1 to Mod5), which every XKB keymap numbers
    // the same, first: Alt is Mod1 and Super Mod4 in the customer's layouts.
    static std::uint32_t modifierMask(std::uint32_t evdev) {
        switch (evdev) {
            case KEY_LEFTSHIFT: return 1u << 0;
            case KEY_LEFTCTRL: return 1u << 2;
            case KEY_LEFTALT: return 1u << 3;
            case KEY_LEFTMETA: return 1u << 6;
            default: return 0;
        }
    }

    void buttonEvent(std::uint32_t button, bool down) {
        zwlr_virtual_pointer_v1_button(pointer_, nowMs(), button,
                                       down ? WL_POINTER_BUTTON_STATE_PRESSED : WL_POINTER_BUTTON_STATE_RELEASED);
        zwlr_virtual_pointer_v1_frame(pointer_);
    }

    // Everything still down goes up, the last pressed first.
    void releaseHeld() {
        held_.releaseAll();
        wl_display_flush(c_->display());
    }

    std::unique_ptr<wayland::Connection> c_;
    DesktopRequest request_;
    std::unique_ptr<wayland::Seat> seat_;
    std::unique_ptr<wayland::OutputLayout> layout_;
    zwlr_virtual_pointer_manager_v1* pointerManager_ = nullptr;
    zwlr_virtual_pointer_v1* pointer_ = nullptr;
    zwp_virtual_keyboard_manager_v1* keyboardManager_ = nullptr;
    zwp_virtual_keyboard_v1* keyboard_ = nullptr;
    std::optional<wayland::Keymap> keymap_;  // until the keyboard is made
    std::unique_ptr<wayland::DataControl> clipboard_;
    HeldInput held_{[this](std::uint32_t code, bool down) { keyEvent(code, down); },
                    [this](std::uint32_t button, bool down) { buttonEvent(button, down); }};
};

}  // namespace

Opening openWlrootsDesktop(const DesktopRequest& request) {
    auto connection = wayland::Connection::open(CONNECT_LIMIT);
    if (!connection) return {};
    auto desktop = std::make_unique<WlrootsDesktop>(std::move(connection), request);
    if (auto missing = desktop->start(request.needs); !missing.empty()) return {nullptr, "this desktop offers " + missing};
    return {std::move(desktop), {}};
}

}  // namespace velm::helper::desktops::wlroots
