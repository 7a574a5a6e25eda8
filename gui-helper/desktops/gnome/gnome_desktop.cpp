#include "desktops/gnome/gnome_desktop.h"

#include <linux/input-event-codes.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <optional>
#include <vector>

#include "common/xcb.h"
#include "desktops/gnome/clipboard_keeper.h"
#include "desktops/gnome/mutter_clipboard.h"
#include "desktops/gnome/mutter_session.h"
#include "desktops/wayland/seat.h"
#include "desktops/x11/keeper.h"
#include "desktops/x11/selections.h"
#include "front_end.h"
#include "keycodes.h"

namespace velm::helper::desktops::gnome {

namespace {

using gnome::Clock;
using gnome::MutterClipboard;
using gnome::MutterSession;
using std::chrono::milliseconds;

constexpr milliseconds SEAT_LIMIT{1000};
// Mutter's announcement of a new device, which a busy machine delays.
constexpr milliseconds ANNOUNCE_LIMIT{5000};
// On a seat that had no pointer or keyboard, clients make theirs once the
// seat announces ours; no event shows when they have, so they get this long
// (150 ms lost a first click now and then with both cores busy running other
// desktops). Only a seat without devices pays it, once per command.
constexpr milliseconds CLIENT_SETTLE{300};
// How long transfers still in progress may hold up the exit.
constexpr milliseconds TRANSFER_GRACE{1000};

// Our text goes under every name applications look for.
constexpr std::array<const char*, 5> TEXT_TYPES = {"text/plain;charset=utf-8", "text/plain", "UTF8_STRING", "TEXT",
                                                   "STRING"};

SelectionContents textContents(const std::string& text) {
    SelectionContents contents;
    for (const char* type : TEXT_TYPES) contents.push_back({type, text});
    return contents;
}

// PRIMARY, which Mutter's remote desktop does not have, through the session's
// Xwayland: Mutter passes X11's PRIMARY on to Wayland clients and theirs to
// X11, so a terminal's Shift+Insert pastes what is owned here.
struct XPrimary {
    std::string display;
    XcbConnection connection;
    x11::SelectionServer server;
    bool offered = false;
    // What was read of it, as handed out and as the owner gave it.
    std::pair<SelectionContents, x11::Forms> saved;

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
    GnomeDesktop(std::unique_ptr<MutterSession> session, std::string command)
        : s_(std::move(session)), command_(std::move(command)) {}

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
            keyEvent(KEY_LEFTSHIFT, true);
            keyEvent(KEY_LEFTSHIFT, false);
        }
        settle();
        if (!seat.settleNewDevice(caps, before, ANNOUNCE_LIMIT, CLIENT_SETTLE))
            fail("Mutter did not announce its input devices");
    }

    void movePointer(double x, double y) override {
        motion(x, y);
        settle();
    }

    void mouseButton(MouseButton button, bool down, double x, double y, int) override {
        motion(x, y);
        const std::int32_t code = button == MouseButton::right ? BTN_RIGHT : BTN_LEFT;
        s_->post("NotifyPointerButton", [&](sd_bus_message* m) { return sd_bus_message_append(m, "ib", code, down ? 1 : 0); });
        if (down) buttons_.push_back(code);
        else std::erase(buttons_, code);
        // Presses are answered while the command waits; a release is the
        // last thing it may send.
        if (!down) settle();
    }

    void key(std::uint16_t code, bool down, Modifiers modifiers) override {
        chord(code, down, modifierKeyCodes(modifiers));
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
        if (primary_) chord(KEY_INSERT, down, modifierKeyCodes({Modifier::shift}));
        else chord(KEY_V, down, modifierKeyCodes({Modifier::control}));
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
            auto& server = primary_->server;
            auto forms = server.readAll(server.primary(), budget);
            if (!forms) return Error{forms.error()};
            SelectionContents contents;
            for (const x11::Form& form : *forms) contents.push_back({server.atomName(form.target), form.bytes});
            primary_->saved = {contents, std::move(*forms)};
            return contents;
        }
        return clipboard().save(budget);
    }

    void restoreSelection(Selection which, const SelectionContents& contents) override {
        if (which == Selection::primary) {
            if (!primary_) return;
            // One that another program took since is theirs now.
            if (!primary_->server.owns(primary_->server.primary())) return;
            auto& server = primary_->server;
            if (contents.empty()) return server.release(server.primary());
            if (primary_->saved.first == contents) {
                server.own(server.primary(), primary_->saved.second);
                return;
            }
            x11::Forms forms;
            for (const auto& item : contents) {
                const xcb_atom_t target = server.atom(item.type.c_str());
                forms.push_back(x11::Form{target, target, 8, item.bytes});
            }
            server.own(server.primary(), std::move(forms));
            return;
        }
        if (!clipboard().ours()) return;
        if (const auto put = clipboard().offer(contents); !put) fail(put.error());
        restored_ = contents;
    }

    std::optional<std::string> selectionText(Selection which) override {
        auto saved = saveSelection(which, SAVED_SELECTIONS_LIMIT);
        if (!saved) return std::nullopt;
        for (const char* type : TEXT_TYPES)
            for (const auto& item : *saved)
                if (item.type == type) return item.bytes;
        return std::nullopt;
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
        if (const auto put = clipboard().offer(text ? textContents(*text) : SelectionContents{}); !put)
            fail(put.error());
        textOffered_ = text.has_value();
    }

    void wait(std::chrono::microseconds d) override { serve(Clock::now() + d, [] { return STOP_SIGNAL != 0; }); }

    void waitForPaste(milliseconds limit) override {
        serve(Clock::now() + limit, [&] { return STOP_SIGNAL || read() || !anyOffered(); });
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
        while (!held_.empty() && s_->alive()) {
            const auto code = held_.back();
            held_.pop_back();
            std::string ignored;
            s_->callRemote("NotifyKeyboardKeycode",
                           [&](sd_bus_message* m) { return sd_bus_message_append(m, "ub", std::uint32_t{code}, 0); },
                           ignored);
        }
        while (!buttons_.empty() && s_->alive()) {
            const auto code = buttons_.back();
            buttons_.pop_back();
            std::string ignored;
            s_->callRemote("NotifyPointerButton",
                           [&](sd_bus_message* m) { return sd_bus_message_append(m, "ib", code, 0); }, ignored);
        }
        held_.clear();
        buttons_.clear();
    }

private:
    [[noreturn]] void fail(const std::string& why) {
        die(command_ + ": the GNOME remote desktop session failed: " + why);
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
        const auto& layout = s_->layout();
        const gnome::Point p = layout.clamp(x, y);
        const double scale = layout.pictureScale();
        s_->post("NotifyPointerMotionAbsolute", [&](sd_bus_message* m) {
            return sd_bus_message_append(m, "sdd", s_->streamPath().c_str(), p.x * scale, p.y * scale);
        });
    }

    void keyEvent(std::uint16_t evdev, bool down) {
        s_->post("NotifyKeyboardKeycode", [&](sd_bus_message* m) {
            return sd_bus_message_append(m, "ub", std::uint32_t{evdev}, down ? 1 : 0);
        });
        if (down) held_.push_back(evdev);
        else std::erase(held_, evdev);
    }

    void chord(std::uint16_t evdev, bool down, const std::vector<std::uint16_t>& modifiers) {
        chordEvents(evdev, down, modifiers, [&](std::uint16_t k, bool d) { keyEvent(k, d); });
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
    std::string command_;
    std::unique_ptr<MutterClipboard> clipboard_;
    bool textOffered_ = false;
    SelectionContents restored_;
    bool primaryTried_ = false;
    std::unique_ptr<XPrimary> primary_;
    std::vector<std::uint16_t> held_;
    std::vector<std::int32_t> buttons_;
    // Set on a seat that had none of our kind of device: the connection that
    // watches it, and what our devices gave it.
    std::unique_ptr<wayland::Connection> wl_;
    std::unique_ptr<wayland::Seat> bareSeat_;
    std::uint32_t bareCaps_ = 0;
};

MutterSession::Kind kindFor(const std::string& command) {
    if (command == "move" || command == "click") return MutterSession::Kind::pointer;
    if (command == "key" || command == "type") return MutterSession::Kind::keys;
    return MutterSession::Kind::clipboard;
}

}  // namespace

std::unique_ptr<Desktop> openGnomeDesktop(const std::string& command, std::string& why) {
    const auto kind = kindFor(command);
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
    auto session = MutterSession::open(kind, why, caps ? askSeat : std::function<void()>{});
    if (!session) return nullptr;
    auto desktop = std::make_unique<GnomeDesktop>(std::move(session), command);
    if (seat && !seat->has(caps)) desktop->warmUp(std::move(wl), std::move(seat), caps);
    return desktop;
}

}  // namespace velm::helper::desktops::gnome
