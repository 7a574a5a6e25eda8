#include "desktops/kde/kde_desktop.h"

#include <linux/input-event-codes.h>
#include <sys/prctl.h>

#include <algorithm>
#include <vector>

#include "desktops/held_input.h"
#include "desktops/wayland/data_control.h"
#include "desktops/wayland/keeper.h"
#include "desktops/wayland/outputs.h"
#include "desktops/wayland/seat.h"
#include "fake-input-client-protocol.h"
#include "time_limits.h"

namespace velm::helper::desktops::kde {

namespace {

using std::chrono::milliseconds;
using wayland::Clock;

// Absolute motion came in version 3, keys in version 4.
constexpr std::uint32_t FAKE_INPUT_VERSION = 4;
// KWin adds our fake device to the seat when we bind. On a seat that had no
// pointer or keyboard yet, clients make theirs only once that is announced,
// and what we send before they have is lost. No event tells us when they are
// done: measured, 60 ms was enough for every click and paste to arrive.
constexpr milliseconds SETTLE{60};
constexpr std::uint32_t FAKE_DEVICE_CAPABILITIES = WL_SEAT_CAPABILITY_POINTER | WL_SEAT_CAPABILITY_KEYBOARD;

class KdeDesktop final : public Desktop {
public:
    KdeDesktop(std::unique_ptr<wayland::Connection> c, std::unique_ptr<wayland::Seat> seat, org_kde_kwin_fake_input* input,
               DesktopRequest request)
        : c_(std::move(c)), seat_(std::move(seat)), input_(input), request_(std::move(request)) {}

    ~KdeDesktop() override {
        releaseAll();
        clipboard_.reset();
        layout_.reset();
        org_kde_kwin_fake_input_destroy(input_);
        seat_.reset();
    }

    // KWin takes positions in its own global space, whose origin need not be
    // the layout's top-left corner.
    void movePointer(double x, double y) override {
        const auto& layout = outputs();
        const auto at = layout.place(x, y);
        const auto box = layout.extent();
        org_kde_kwin_fake_input_pointer_motion_absolute(input_, wl_fixed_from_int(at.x + box.x),
                                                        wl_fixed_from_int(at.y + box.y));
        flush();
    }

    void mouseButton(MouseButton button, bool down, double x, double y) override {
        movePointer(x, y);
        held_.button(button == MouseButton::right ? BTN_RIGHT : BTN_LEFT, down);
        flush();
    }

    void key(std::uint16_t code, bool down, Modifiers modifiers) override {
        held_.chord(code, down, modifiers);
        flush();
    }

    void pasteKey(bool down) override {
        // Only a read from here on is the paste's.
        if (down && clipboard_) clipboard_->pasteKeyDown();
        held_.chord(KEY_INSERT, down, {Modifier::shift});
        flush();
    }

    void setSelectionText(Selection which, const std::optional<std::string>& text) override {
        clipboard().offer(which, text);
        c_->roundtrip(ANSWER_LIMIT);
    }

    void wait(std::chrono::microseconds d) override {
        if (!c_->dispatchUntil([&] { return request_.stopped(); }, Clock::now() + d) && c_->broken()) lost();
    }

    Result<SelectionContents> saveSelection(Selection which, std::size_t budget) override {
        return clipboard().save(which, budget, READ_LIMIT);
    }

    void restoreSelection(Selection which, const SelectionContents& contents) override {
        clipboard().offer(which, contents);
        c_->roundtrip(ANSWER_LIMIT);
    }

    void waitForPaste(milliseconds limit) override {
        clipboard().waitForPaste(limit, [&] { return request_.stopped(); });
    }

    PasteOutcome pasteOutcome() override { return clipboard_ ? clipboard_->pasteOutcome() : PasteOutcome::unread; }

    // A selection dies with its owner: the keeper offers the restored texts on,
    // and we return only once it does, so a quick next paste finds them.
    void persistSelections() override {
        if (clipboard_) wayland::startClipboardKeeper(clipboard_->offeredSelections());
    }

    // KWin 5 keeps a key of a client that has gone pressed, so everything
    // still down goes up here, on every way out.
    void releaseAll() override {
        held_.releaseAll();
        // Everything sent is carried out before the device goes with the connection.
        if (wl_display_flush(c_->display()) >= 0 || errno == EAGAIN) c_->roundtrip(ANSWER_LIMIT);
    }

    // After binding, given what the seat had before: let the compositor and
    // its clients take in the new device.
    void settle(std::uint32_t before) {
        if (!seat_->settleNewDevice(FAKE_DEVICE_CAPABILITIES, before, ANSWER_LIMIT, SETTLE)) lost();
    }

private:
    [[noreturn]] void lost() { request_.failWith("the connection to KWin was lost"); }

    // Made on first use: pointer and key commands need no selections.
    wayland::DataControl& clipboard() {
        if (!clipboard_) {
            clipboard_ = wayland::DataControl::open(*c_, seat_->get());
            if (!clipboard_) request_.failWith("this desktop offers no clipboard control");
        }
        return *clipboard_;
    }

    // Learned on first use: key and clipboard commands need no outputs.
    const wayland::OutputLayout& outputs() {
        if (!layout_) layout_ = std::make_unique<wayland::OutputLayout>(*c_);
        return *layout_;
    }

    void flush() {
        if (wl_display_flush(c_->display()) < 0 && errno != EAGAIN) lost();
    }

    void keyEvent(std::uint32_t evdev, bool down) {
        org_kde_kwin_fake_input_keyboard_key(input_, evdev,
                                             down ? WL_KEYBOARD_KEY_STATE_PRESSED : WL_KEYBOARD_KEY_STATE_RELEASED);
    }

    void buttonEvent(std::uint32_t evdev, bool down) {
        org_kde_kwin_fake_input_button(input_, evdev,
                                       down ? WL_POINTER_BUTTON_STATE_PRESSED : WL_POINTER_BUTTON_STATE_RELEASED);
    }

    std::unique_ptr<wayland::Connection> c_;
    std::unique_ptr<wayland::Seat> seat_;
    org_kde_kwin_fake_input* input_;
    DesktopRequest request_;
    HeldInput held_{[this](std::uint32_t code, bool down) { keyEvent(code, down); },
                    [this](std::uint32_t code, bool down) { buttonEvent(code, down); }};
    std::unique_ptr<wayland::DataControl> clipboard_;
    std::unique_ptr<wayland::OutputLayout> layout_;
};

}  // namespace

Opening openKdeDesktop(const DesktopRequest& request) {
    // KWin knows us by /proc/PID/exe, which a process that changed its user
    // hides from that user until it is made dumpable again.
    prctl(PR_SET_DUMPABLE, 1);
    auto c = wayland::Connection::open(CONNECT_LIMIT);
    if (!c) return {nullptr, "cannot connect to the Wayland compositor"};
    const auto& globals = c->globals();
    const auto found = std::find_if(globals.begin(), globals.end(), [](const wayland::Global& g) {
        return g.interface == org_kde_kwin_fake_input_interface.name;
    });
    if (found == globals.end() || found->version < FAKE_INPUT_VERSION) {
        // KWin hides it from programs that no desktop entry names.
        return {nullptr, found == globals.end() ? "KWin does not offer fake input to this program"
                                                : "KWin's fake input is too old"};
    }
    auto seat = wayland::Seat::open(*c, ANSWER_LIMIT);
    if (!seat) return {nullptr, "the Wayland compositor offers no seat"};
    const auto before = seat->capabilities();
    auto* input = static_cast<org_kde_kwin_fake_input*>(c->bind(org_kde_kwin_fake_input_interface, FAKE_INPUT_VERSION));
    org_kde_kwin_fake_input_authenticate(input, "velm-gui-helper", "remote repair by the customer's technician");
    auto desktop = std::make_unique<KdeDesktop>(std::move(c), std::move(seat), input, request);
    desktop->settle(before);
    return {std::move(desktop), {}};
}

}  // namespace velm::helper::desktops::kde
