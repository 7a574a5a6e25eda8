#include "desktops/gnome/gnome_desktop.h"

#include <linux/input-event-codes.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <optional>
#include <utility>
#include <vector>

#include "common/xcb.h"
#include "desktops/gnome/clipboard_keeper.h"
#include "desktops/gnome/mutter_clipboard.h"
#include "desktops/gnome/mutter_session.h"
#include "desktops/held_input.h"
#include "desktops/selection_types.h"
#include "desktops/wayland/seat.h"
#include "desktops/x11/keeper.h"
#include "desktops/x11/selections.h"
#include "time_limits.h"

namespace velm::helper::desktops::gnome {

namespace {

using gnome::Clock;
using gnome::MutterClipboard;
using gnome::MutterSession;
using std::chrono::milliseconds;

// On a seat that had no pointer or keyboard, clients make theirs once the
// seat announces ours; no event shows when they have, so they get this long
// (150 ms lost a first click now and then with both cores busy running other
// desktops). Only a seat without devices pays it, once per command.
constexpr milliseconds CLIENT_SETTLE{300};

// PRIMARY, which Mutter's remote desktop does not have, through the session's
// Xwayland: Mutter passes X11's PRIMARY on to Wayland clients and theirs to
// X11, so a terminal's Shift+Insert pastes what is owned here.
struct XPrimary {
    std::string display;
    XcbConnection connection;
    x11::SelectionServer server;
    bool offered = false;

    XPrimary(std::string name, XcbScreen x)
        : display(std::move(name)), connection(std::move(x.connection)), server(connection.get(), x.screen->root) {}
    xcb_connection_t* c() const { return connection.get(); }
};

std::unique_ptr<XPrimary> openXPrimary() {
    const char* display = std::getenv("DISPLAY");
    if (!display || !*display) return nullptr;
    XcbScreen x = connectXcb(display);
    if (!x.connection) return nullptr;
    return std::make_unique<XPrimary>(display, std::move(x));
}

class GnomeDesktop final : public Desktop {
public:
    GnomeDesktop(std::unique_ptr<MutterSession> session, DesktopRequest request)
        : s_(std::move(session)), request_(std::move(request)) {}

    ~GnomeDesktop() override {
        // Best effort: the failure line, if any, has been written already.
        if (clipboard_ && clipboard_->writing() && s_->alive())
            serve(Clock::now() + TRANSFER_GRACE, [&] { return !clipboard_->writing(); });
        if (primary_) {
            primary_->server.serve(Clock::now() + TRANSFER_GRACE, [&] { return !primary_->server.transferring(); });
        }
        releaseAll();
        clipboard_.reset();
        // On a bare seat our devices are gone before we are, so the next
        // command finds the seat as it stays, not with ours about to go.
        if (bareSeat_) {
            s_->stop();
            bareSeat_->awaitRemoval(bareCaps_, SEAT_LIMIT);
        }
    }

    // The warm-up on a bare seat, with the Wayland connection that saw it bare
    // (kept, to see our devices go at the end).
    void warmUp(std::unique_ptr<wayland::Connection> wl, std::unique_ptr<wayland::Seat> bareSeat, std::uint32_t caps) {
        wl_ = std::move(wl);
        bareSeat_ = std::move(bareSeat);
        bareCaps_ = caps;
        wayland::Seat& seat = *bareSeat_;
        const std::uint32_t before = seat.capabilities();
        // The first event of a kind makes the device; these move and change nothing.
        if (caps & WL_SEAT_CAPABILITY_POINTER)
            s_->post("NotifyPointerMotionRelative", [](sd_bus_message* m) { return sd_bus_message_append(m, "dd", 0.0, 0.0); });
        if (caps & WL_SEAT_CAPABILITY_KEYBOARD) {
            held_.key(KEY_LEFTSHIFT, true);
            held_.key(KEY_LEFTSHIFT, false);
        }
        settle();
        if (!seat.settleNewDevice(caps, before, ANNOUNCE_LIMIT, CLIENT_SETTLE))
            fail("Mutter did not announce its input devices");
    }

    void movePointer(double x, double y) override {
        motion(x, y);
        settle();
    }

    void mouseButton(MouseButton button, bool down, double x, double y) override {
        motion(x, y);
        held_.button(button == MouseButton::right ? BTN_RIGHT : BTN_LEFT, down);
        // Presses are answered while the command waits; a release is the
        // last thing it may send.
        if (!down) settle();
    }

    void key(std::uint16_t code, bool down, Modifiers modifiers) override {
        held_.chord(code, down, modifiers);
        if (!down) settle();
    }

    void pasteKey(bool down) override {
        if (down) {
            // Whatever was asked for before the key went down, Mutter's
            // clipboard manager taking its copy above all, is no paste.
            serve(Clock::now(), {});
            if (clipboard_) clipboard_->forgetDeliveries();
            if (primary_) primary_->server.forgetDeliveries();
        }
        // Shift+Insert pastes PRIMARY in terminals; without our own PRIMARY
        // that would be the customer's last highlighted text, so the key is
        // then the one that pastes the clipboard and never PRIMARY.
        if (primary_) held_.chord(KEY_INSERT, down, {Modifier::shift});
        else held_.chord(KEY_V, down, {Modifier::control});
        if (!down) settle();
    }

    bool hasSelection(Selection which) override {
        if (which == Selection::clipboard) return true;
        if (!primaryTried_) {
            primaryTried_ = true;
            primary_ = openXPrimary();
        }
        return primary_ != nullptr;
    }

    Result<SelectionContents> saveSelection(Selection which, std::size_t budget) override {
        if (which == Selection::primary) {
            if (!hasSelection(which)) return SelectionContents{};
            // Every target, as the owner gives it: what Mutter hands on to
            // Wayland clients is made from these.
            return primary_->server.save(primary_->server.primary(), budget);
        }
        return clipboard().save(budget, [&] { return request_.stopped(); });
    }

    void restoreSelection(Selection which, const SelectionContents& contents) override {
        if (which == Selection::primary) {
            if (!primary_) return;
            primary_->server.restore(primary_->server.primary(), contents);
            return;
        }
        if (const auto put = clipboard().offer(contents); !put) fail(put.error());
        restored_ = contents;
    }

    void setSelectionText(Selection which, const std::optional<std::string>& text) override {
        if (which == Selection::primary) {
            if (!hasSelection(which)) return;
            auto& server = primary_->server;
            if (text) primary_->offered = server.own(server.primary(), *text);
            else server.release(server.primary());
            xcb_flush(primary_->c());
            return;
        }
        if (const auto put = clipboard().offer(text ? textSelection(*text) : SelectionContents{}); !put)
            fail(put.error());
        textOffered_ = text.has_value();
    }

    void wait(std::chrono::microseconds d) override { serve(Clock::now() + d, [&] { return request_.stopped(); }); }

    void waitForPaste(milliseconds limit) override {
        serve(Clock::now() + limit, [&] { return request_.stopped() || read() || !anyOffered(); });
    }

    PasteOutcome pasteOutcome() override {
        serve(Clock::now(), {});
        if (read()) return PasteOutcome::pasted;
        const bool clipboardLost = textOffered_ && clipboard_ && !clipboard_->ours();
        const bool primaryLost = primary_ && primary_->offered && !primary_->server.owns(primary_->server.primary());
        return clipboardLost || primaryLost ? PasteOutcome::takenOver : PasteOutcome::unread;
    }

    // Mutter's clipboard manager would keep one type of the clipboard, and
    // nothing keeps an X selection whose owner has gone: keepers do.
    void persistSelections() override {
        if (clipboard_ && clipboard_->ours() && !restored_.empty()) gnome::startClipboardKeeper(restored_);
        if (primary_) {
            auto& server = primary_->server;
            server.serve(Clock::now());  // take in any SelectionClear first
            std::vector<std::pair<xcb_atom_t, x11::Forms>> keep;
            for (auto& [selection, forms] : server.ownedForms())
                if (selection == server.primary()) keep.emplace_back(selection, std::move(forms));
            x11::startSelectionKeeper(primary_->display, keep);
        }
    }

    void releaseAll() override {
        releaseByCall_ = true;
        held_.releaseAll();
        releaseByCall_ = false;
    }

private:
    [[noreturn]] void fail(const std::string& why) {
        request_.failWith("the GNOME remote desktop session failed: " + why);
    }

    // Every event sent so far has been taken.
    void settle() {
        if (!s_->settle()) fail(s_->failure());
    }

    MutterClipboard& clipboard() {
        if (!clipboard_) {
            auto enabled = MutterClipboard::enable(*s_);
            if (!enabled) fail(enabled.error());
            clipboard_ = std::move(*enabled);
        }
        return *clipboard_;
    }

    bool read() const {
        return (clipboard_ && textOffered_ && clipboard_->delivered()) ||
               (primary_ && primary_->offered && primary_->server.textDelivered());
    }

    bool anyOffered() const {
        return (clipboard_ && textOffered_ && clipboard_->ours()) ||
               (primary_ && primary_->offered && primary_->server.owns(primary_->server.primary()));
    }

    // Absolute motion is aimed by the stream over the whole layout, in its
    // pixels: Mutter divides them by the stream's scale.
    void motion(double x, double y) {
        // GNOME Shell's hot corner is two pressure barriers meeting at (0, 0),
        // where a fresh session's pointer sits (or one a `move 0 0` left):
        // Mutter clamps a slanting motion that starts on a barrier's line to
        // it, and the clamp opens the overview. Two single steps along the
        // axes, which neither barrier holds, leave the lines first.
        if (!offCorner_) {
            offCorner_ = true;
            for (const auto& [dx, dy] : {std::pair{1.0, 0.0}, std::pair{0.0, 1.0}})
                s_->post("NotifyPointerMotionRelative",
                         [&](sd_bus_message* m) { return sd_bus_message_append(m, "dd", dx, dy); });
        }
        const auto& layout = s_->layout();
        const Point p = layout.place(x, y);
        const double scale = layout.pictureScale();
        s_->post("NotifyPointerMotionAbsolute", [&](sd_bus_message* m) {
            return sd_bus_message_append(m, "sdd", s_->streamPath().c_str(), p.x * scale, p.y * scale);
        });
    }

    // One event to Mutter; a release on the way out is a call of its own,
    // answered, so it is seen through before the session goes.
    void inputEvent(const char* method, const char* signature, std::int64_t code, bool down) {
        const auto append = [&](sd_bus_message* m) {
            return signature[0] == 'u' ? sd_bus_message_append(m, signature, static_cast<std::uint32_t>(code), down ? 1 : 0)
                                       : sd_bus_message_append(m, signature, static_cast<std::int32_t>(code), down ? 1 : 0);
        };
        if (!releaseByCall_) return s_->post(method, append);
        if (!s_->alive()) return;
        std::string ignored;
        s_->callRemote(method, append, ignored);
    }

    // Handles Mutter's bus, our clipboard's transfers and the X display
    // behind PRIMARY until `done` or `until`.
    void serve(Clock::time_point until, const std::function<bool()>& done) {
        gnome::OtherEvents x;
        if (primary_) {
            x.add = [&](std::vector<pollfd>& fds) {
                xcb_flush(primary_->c());
                fds.push_back({xcb_get_file_descriptor(primary_->c()), POLLIN, 0});
            };
            x.handle = [&] {
                primary_->server.serve(Clock::now());
                xcb_flush(primary_->c());
            };
        }
        const bool ok = gnome::serveSession(*s_, clipboard_.get(), until, done, primary_ ? &x : nullptr);
        if (!ok || !s_->alive()) fail("the session bus connection was lost");
        if (!s_->failure().empty()) fail(s_->failure());
    }

    std::unique_ptr<MutterSession> s_;
    DesktopRequest request_;
    std::unique_ptr<MutterClipboard> clipboard_;
    bool textOffered_ = false;
    SelectionContents restored_;
    bool primaryTried_ = false;
    std::unique_ptr<XPrimary> primary_;
    bool releaseByCall_ = false;
    bool offCorner_ = false;
    HeldInput held_{[this](std::uint32_t code, bool down) { inputEvent("NotifyKeyboardKeycode", "ub", code, down); },
                    [this](std::uint32_t code, bool down) { inputEvent("NotifyPointerButton", "ib", code, down); }};
    // Set on a seat that had none of our kind of device: the connection that
    // watches it, and what our devices gave it.
    std::unique_ptr<wayland::Connection> wl_;
    std::unique_ptr<wayland::Seat> bareSeat_;
    std::uint32_t bareCaps_ = 0;
};

MutterSession::Kind kindFor(const Needs& needs) {
    if (needs.pointer) return MutterSession::Kind::pointer;
    if (needs.keyboard) return MutterSession::Kind::keys;
    return MutterSession::Kind::clipboard;
}

}  // namespace

Opening openGnomeDesktop(const DesktopRequest& request) {
    const auto kind = kindFor(request.needs);
    const std::uint32_t caps = kind == MutterSession::Kind::pointer  ? WL_SEAT_CAPABILITY_POINTER
                               : kind == MutterSession::Kind::keys ? WL_SEAT_CAPABILITY_KEYBOARD
                                                                   : 0;
    // A seat without our kind of device yet drops what comes before clients
    // have made their input objects for it. Asked while Mutter starts the session.
    std::unique_ptr<wayland::Connection> wl;
    std::unique_ptr<wayland::Seat> seat;
    const auto askSeat = [&] {
        wl = wayland::Connection::open(SEAT_LIMIT);
        if (wl) seat = wayland::Seat::open(*wl, SEAT_LIMIT);
    };
    std::string why;
    auto session = MutterSession::open(kind, why, caps ? askSeat : std::function<void()>{});
    if (!session) return {nullptr, "cannot reach the GNOME remote desktop: " + why};
    auto desktop = std::make_unique<GnomeDesktop>(std::move(session), request);
    if (seat && !seat->has(caps)) desktop->warmUp(std::move(wl), std::move(seat), caps);
    return {std::move(desktop), {}};
}

}  // namespace velm::helper::desktops::gnome
