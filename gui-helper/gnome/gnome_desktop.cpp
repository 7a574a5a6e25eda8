#include "gnome_desktop.h"

#include <fcntl.h>
#include <linux/input-event-codes.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <deque>
#include <vector>

#include "front_end.h"
#include "keycodes.h"
#include "mutter_session.h"
#include "seat.h"
#include "session_user.h"

namespace velm::helper {

namespace {

using gnome::Clock;
using gnome::MutterSession;
using std::chrono::milliseconds;

// Mutter makes our devices on their first events. On a seat that had no
// pointer or keyboard yet, clients make theirs only once that is announced,
// and those first events are lost: there they are spent on harmless ones,
// then the clients get a moment. A seat with real devices needs neither.
constexpr milliseconds WARM_UP{50};
constexpr milliseconds SEAT_LIMIT{1000};
constexpr milliseconds READ_LIMIT{1000};
// How long the clipboard manager gets to take its copy of what we offer.
constexpr milliseconds MANAGER_LIMIT{500};
constexpr milliseconds MANAGER_READ{30};

constexpr std::array<const char*, 5> TEXT_TYPES = {"text/plain;charset=utf-8", "UTF8_STRING", "text/plain", "TEXT",
                                                   "STRING"};

class GnomeDesktop final : public Desktop {
public:
    GnomeDesktop(std::unique_ptr<MutterSession> session, std::string command, bool warmUp)
        : s_(std::move(session)), command_(std::move(command)) {
        if (!warmUp) return;
        s_->callRemote("NotifyPointerMotionRelative", [](sd_bus_message* m) { return sd_bus_message_append(m, "dd", 0.0, 0.0); },
                       why_);
        keyEvent(KEY_LEFTSHIFT, true);
        keyEvent(KEY_LEFTSHIFT, false);
        pump(Clock::now() + WARM_UP);
    }

    ~GnomeDesktop() override {
        sd_bus_slot_unref(transferSlot_);
        // Best effort: the failure line, if any, has been written already.
        while (!held_.empty() && s_->alive()) {
            const auto code = held_.back();
            held_.pop_back();
            std::string ignored;
            s_->callRemote("NotifyKeyboardKeycode", [&](sd_bus_message* m) { return sd_bus_message_append(m, "ub", std::uint32_t{code}, 0); },
                           ignored);
        }
    }

    void movePointer(double x, double y) override { motion(x, y); }

    void mouseButton(MouseButton button, bool down, double x, double y, int) override {
        motion(x, y);
        const std::int32_t code = button == MouseButton::right ? BTN_RIGHT : BTN_LEFT;
        remote("NotifyPointerButton", [&](sd_bus_message* m) { return sd_bus_message_append(m, "ib", code, down ? 1 : 0); });
    }

    void key(std::uint16_t code, bool down, Modifiers modifiers) override {
        chord(code, down, modifierKeyCodes(modifiers));
    }

    void pasteKey(bool down) override {
        if (down) delivered_ = false;
        chord(KEY_INSERT, down, modifierKeyCodes({Modifier::shift}));
    }

    std::optional<std::string> selectionText(Selection which) override {
        // Mutter's remote desktop offers the clipboard only.
        if (which != Selection::clipboard) return std::nullopt;
        enableClipboard();
        for (const char* type : TEXT_TYPES) {
            std::string why;
            auto reply = s_->callRemote("SelectionRead", [&](sd_bus_message* m) { return sd_bus_message_append(m, "s", type); },
                                        why);
            if (!reply) {
                if (!s_->alive()) fail(why);
                continue;  // no owner, or not this type
            }
            int fd = -1;
            if (sd_bus_message_read(reply.get(), "h", &fd) < 0) continue;
            return readAll(fd);
        }
        return std::nullopt;
    }

    void setSelectionText(Selection which, const std::optional<std::string>& text) override {
        if (which != Selection::clipboard) return;
        enableClipboard();
        offered_ = text;
        delivered_ = false;
        if (text) {
            remote("SetSelection", [](sd_bus_message* m) {
                int r = sd_bus_message_open_container(m, 'a', "{sv}");
                if (r >= 0) r = sd_bus_message_open_container(m, 'e', "sv");
                if (r >= 0) r = sd_bus_message_append(m, "s", "mime-types");
                if (r >= 0) r = sd_bus_message_open_container(m, 'v', "as");
                if (r >= 0) r = sd_bus_message_append_strv(m, const_cast<char**>(TEXT_LIST));
                for (int i = 0; i < 3 && r >= 0; ++i) r = sd_bus_message_close_container(m);
                return r;
            });
            // The clipboard manager asks for a copy at once; serve it before
            // anything else asks, so a later request is the paste's.
            pump(Clock::now() + MANAGER_LIMIT, [&] { return delivered_; });
            // It reads what we wrote in its own time, and keeps nothing if
            // our session ends first; no signal tells when it is done.
            if (delivered_) pump(Clock::now() + MANAGER_READ);
            delivered_ = false;
        } else {
            remote("SetSelection", [](sd_bus_message* m) { return sd_bus_message_append(m, "a{sv}", 0); });
        }
    }

    void wait(std::chrono::microseconds d) override { pump(Clock::now() + d); }

    void waitForPaste(milliseconds limit) override {
        pump(Clock::now() + limit, [&] { return delivered_ || !offered_; });
    }

    // Mutter's clipboard manager took a copy of the restored text when it
    // was offered, and serves it once this session has gone.
    void persistSelections() override {}

private:
    static constexpr const char* TEXT_LIST[] = {TEXT_TYPES[0], TEXT_TYPES[1], TEXT_TYPES[2], TEXT_TYPES[3],
                                                TEXT_TYPES[4], nullptr};

    [[noreturn]] void fail(const std::string& why) {
        die(command_ + ": the GNOME remote desktop session failed: " + why);
    }

    void remote(const char* member, const MutterSession::Append& append) {
        std::string why;
        if (!s_->callRemote(member, append, why)) fail(why);
    }

    void motion(double x, double y) {
        const auto& st = s_->stream();
        const auto clampTo = [](double v, int size) {
            if (std::isnan(v)) return 0.0;
            return static_cast<double>(std::lround(std::clamp(v, 0.0, std::max(0.0, size - 1.0))));
        };
        const double cx = st.width > 0 ? clampTo(x, st.width) : std::round(x);
        const double cy = st.height > 0 ? clampTo(y, st.height) : std::round(y);
        remote("NotifyPointerMotionAbsolute",
               [&](sd_bus_message* m) { return sd_bus_message_append(m, "sdd", st.path.c_str(), cx, cy); });
    }

    void keyEvent(std::uint16_t evdev, bool down) {
        remote("NotifyKeyboardKeycode", [&](sd_bus_message* m) {
            return sd_bus_message_append(m, "ub", std::uint32_t{evdev}, down ? 1 : 0);
        });
        if (down) held_.push_back(evdev);
        else std::erase(held_, evdev);
    }

    void chord(std::uint16_t evdev, bool down, const std::vector<std::uint16_t>& modifiers) {
        chordEvents(evdev, down, modifiers, [&](std::uint16_t k, bool d) { keyEvent(k, d); });
    }

    void enableClipboard() {
        if (clipboardOn_) return;
        remote("EnableClipboard", [](sd_bus_message* m) { return sd_bus_message_append(m, "a{sv}", 0); });
        sd_bus_match_signal(
            s_->bus(), &transferSlot_, "org.gnome.Mutter.RemoteDesktop", s_->remotePath().c_str(),
            "org.gnome.Mutter.RemoteDesktop.Session", "SelectionTransfer",
            [](sd_bus_message* m, void* self, sd_bus_error*) {
                const char* type = nullptr;
                std::uint32_t serial = 0;
                if (sd_bus_message_read(m, "su", &type, &serial) >= 0)
                    static_cast<GnomeDesktop*>(self)->transfers_.push_back(serial);
                return 0;
            },
            this);
        clipboardOn_ = true;
    }

    // Handles bus traffic and answers paste requests until `done` or `until`.
    void pump(Clock::time_point until, const std::function<bool()>& done = {}) {
        const bool ok = s_->dispatch(until, [&] {
            serveTransfers();
            return STOP_SIGNAL || (done && done());
        });
        if (!ok || !s_->alive()) fail("the session bus connection was lost");
    }

    void serveTransfers() {
        while (!transfers_.empty()) {
            const std::uint32_t serial = transfers_.front();
            transfers_.pop_front();
            std::string why;
            auto reply = s_->callRemote("SelectionWrite",
                                        [&](sd_bus_message* m) { return sd_bus_message_append(m, "u", serial); }, why);
            int fd = -1;
            bool written = false;
            if (reply && offered_ && sd_bus_message_read(reply.get(), "h", &fd) >= 0)
                written = writeAll(fd, *offered_);
            remote("SelectionWriteDone",
                   [&](sd_bus_message* m) { return sd_bus_message_append(m, "ub", serial, written ? 1 : 0); });
            if (written) delivered_ = true;
        }
    }

    // The text behind a read descriptor Mutter gave us; it stays open in the
    // reply, so this works on a copy. The bus keeps being served meanwhile.
    std::optional<std::string> readAll(int replyFd) {
        const int fd = fcntl(replyFd, F_DUPFD_CLOEXEC, 3);
        if (fd < 0) return std::nullopt;
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
        std::string text;
        bool ended = false;
        const auto until = Clock::now() + READ_LIMIT;
        while (!ended && Clock::now() < until) {
            char buf[65536];
            const ssize_t n = read(fd, buf, sizeof buf);
            if (n > 0) {
                text.append(buf, static_cast<size_t>(n));
            } else if (n == 0) {
                ended = true;
            } else if (errno == EAGAIN || errno == EINTR) {
                pollfd pfd{fd, POLLIN, 0};
                poll(&pfd, 1, 5);
                pump(Clock::now());
            } else {
                break;
            }
        }
        close(fd);
        if (!ended) return std::nullopt;
        return text;
    }

    bool writeAll(int replyFd, const std::string& text) {
        const int fd = fcntl(replyFd, F_DUPFD_CLOEXEC, 3);
        if (fd < 0) return false;
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
        size_t done = 0;
        const auto until = Clock::now() + READ_LIMIT;
        while (done < text.size() && Clock::now() < until) {
            const ssize_t n = write(fd, text.data() + done, text.size() - done);
            if (n > 0) {
                done += static_cast<size_t>(n);
            } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
                pollfd pfd{fd, POLLOUT, 0};
                poll(&pfd, 1, 5);
            } else {
                break;
            }
        }
        close(fd);
        return done == text.size();
    }

    std::unique_ptr<MutterSession> s_;
    std::string command_;
    std::string why_;
    std::vector<std::uint16_t> held_;
    bool clipboardOn_ = false;
    sd_bus_slot* transferSlot_ = nullptr;
    std::deque<std::uint32_t> transfers_;
    std::optional<std::string> offered_;
    bool delivered_ = false;
};

// Asked of Mutter over Wayland; false when that cannot be told.
bool seatHasPointerAndKeyboard() {
    auto c = wayland::Connection::open(SEAT_LIMIT);
    if (!c) return false;
    const auto seat = wayland::Seat::open(*c, SEAT_LIMIT);
    return seat && seat->has(WL_SEAT_CAPABILITY_POINTER | WL_SEAT_CAPABILITY_KEYBOARD);
}

}  // namespace

std::unique_ptr<Desktop> openGnomeDesktop(const std::string& command, std::string& why) {
    // The user's session bus refuses other users, root included.
    if (const auto uid = wayland::userToBecome(); uid && !wayland::becomeUser(*uid))
        die(command + ": cannot act as the session's user " + std::to_string(*uid));
    const bool warmUp = !seatHasPointerAndKeyboard();
    auto session = MutterSession::open(MutterSession::Kind::remoteDesktop, why);
    if (!session) return nullptr;
    return std::make_unique<GnomeDesktop>(std::move(session), command, warmUp);
}

}  // namespace velm::helper
