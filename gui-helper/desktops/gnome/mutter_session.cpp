/*
 * Sets up and tears down Mutter remote-desktop and screen-cast sessions on a private user-bus
 * connection. The session's Kind picks the calls: picture makes only an unlinked screen cast,
 * clipboard only a remote-desktop session left unstarted, pointer a remote session with a linked
 * cast, and any other kind a remote session that is started. Independent calls go out together as
 * PendingCalls and are taken later. Signal matches set closed_ when Mutter closes the session or
 * leaves the bus, which alive() reports. post() sends calls without waiting and counts them, and
 * settle() waits until they are all answered.
 */
#include "desktops/gnome/mutter_session.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace velm::helper::desktops::gnome {

namespace {

// RecordArea's cursor mode: a picture leaves the pointer out, as on X11 and
// the other Wayland desktops; the pointer session's stream is never read.
constexpr std::uint32_t CURSOR_HIDDEN = 0;

// The path points into the reply, so it is copied before the reply is freed; no reply or no object
// path gives nullopt.
std::optional<std::string> readPath(const MessagePtr& reply) {
    const char* path = nullptr;
    if (!reply || sd_bus_message_read(reply.get(), "o", &path) < 0) return std::nullopt;
    return std::string(path);
}

}  // namespace

// Each session owns its connection, so destroying the session closes it and ends Mutter's sessions
// with it.
std::unique_ptr<MutterSession> MutterSession::open(Kind kind, std::string& why,
                                                   const std::function<void()>& meanwhile) {
    sd_bus* bus = nullptr;
    const int r = sd_bus_open_user(&bus);
    if (r < 0) {
        why = std::string("cannot reach the session bus: ") + std::strerror(-r);
        return nullptr;
    }
    // Owned before start() runs, so every failed step closes the connection on return.
    std::unique_ptr<MutterSession> session(new MutterSession(bus));
    if (!session->start(kind, why, meanwhile)) return nullptr;
    return session;
}

MutterSession::~MutterSession() {
    sd_bus_slot_unref(streamSlot_);
    sd_bus_slot_unref(closedSlot_);
    sd_bus_slot_unref(goneSlot_);
    // Closing the connection ends Mutter's sessions; flushing first lets the
    // last calls reach it rather than die in our queue.
    sd_bus_flush_close_unref(bus_);
}

bool MutterSession::start(Kind kind, std::string& why, const std::function<void()>& meanwhile) {
    // Calls that need nothing of each other go out together.
    std::unique_ptr<PendingCall> create;
    // Only picture goes without a remote-desktop session; CreateSession leaves now, and its reply
    // is taken below.
    if (kind != Kind::picture) create = std::make_unique<PendingCall>(bus_, REMOTE_NAME, REMOTE_PATH, REMOTE_NAME, "CreateSession");
    std::unique_ptr<PendingCall> layout;
    // DisplayLayout::ask returns a PendingCall, so the layout query travels alongside
    // CreateSession.
    if (kind == Kind::pointer || kind == Kind::picture) layout = DisplayLayout::ask(bus_);
    // Runs while both calls are in flight.
    if (meanwhile) meanwhile();
    if (create) {
        remotePath_ = readPath(create->take(why)).value_or("");
        // take() sets `why` on a failed call; a reply without a readable path gets its own text.
        if (remotePath_.empty()) return why.empty() ? (why = "CreateSession: no session", false) : false;
        // Asked before anything can close it; a match made without waiting
        // is in place before the daemon passes on our next call.
        sd_bus_match_signal_async(
            bus_, &closedSlot_, REMOTE_NAME, remotePath_.c_str(), REMOTE_SESSION, "Closed",
            [](sd_bus_message*, void* self, sd_bus_error*) {
                static_cast<MutterSession*>(self)->closed_ = true;
                return 0;
            },
            nullptr, this);
        // A compositor that ends without closing its sessions (a crash, the
        // session ending) shows only as its name gone from the bus.
        sd_bus_match_signal_async(
            bus_, &goneSlot_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
            "NameOwnerChanged",
            [](sd_bus_message* m, void* self, sd_bus_error*) {
                const char *name = nullptr, *before = nullptr, *after = nullptr;
                // An empty new owner for REMOTE_NAME means the name has been released.
                if (sd_bus_message_read(m, "sss", &name, &before, &after) >= 0 && name && after &&
                    std::strcmp(name, REMOTE_NAME) == 0 && *after == '\0')
                    static_cast<MutterSession*>(self)->closed_ = true;
                return 0;
            },
            nullptr, this);
    }
    // A clipboard session is never started, so started_ stays false and stop() does nothing for
    // it.
    if (kind == Kind::clipboard) return true;
    if (layout && !castLayout(layout.get(), why)) return false;
    // A linked screen cast starts with its remote desktop session.
    const bool ok = kind == Kind::picture
                        ? callMethod(bus_, CAST_NAME, castPath_.c_str(), CAST_SESSION, "Start", {}, why) != nullptr
                        : callRemote("Start", {}, why) != nullptr;
    if (!ok) return false;
    started_ = true;
    if (kind != Kind::picture) return true;
    // dispatch() is true at the deadline too, so streamAdded_ is checked again. Only the unlinked
    // cast has the PipeWireStreamAdded match.
    if (!dispatch(Clock::now() + BUS_CALL_LIMIT, [&] { return streamAdded_; }) || !streamAdded_) {
        why = "Mutter did not start the screen stream";
        return false;
    }
    return true;
}

bool MutterSession::castLayout(PendingCall* layoutCall, std::string& why) {
    const bool linked = !remotePath_.empty();
    std::unique_ptr<PendingCall> idCall;
    // Linked, the cast must name the remote session, so its SessionId is asked before the layout
    // reply is read.
    if (linked)
        idCall = std::make_unique<PendingCall>(bus_, REMOTE_NAME, remotePath_.c_str(), "org.freedesktop.DBus.Properties",
                                               "Get", [](sd_bus_message* m) {
                                                   return sd_bus_message_append(m, "ss", REMOTE_SESSION, "SessionId");
                                               });
    auto layout = DisplayLayout::read(*layoutCall);
    // The comma expression sets `why` and returns false.
    if (!layout) return why = layout.error(), false;
    layout_ = std::move(*layout);
    std::string sessionId;
    if (idCall) {
        const MessagePtr reply = idCall->take(why);
        const char* id = nullptr;
        // Properties.Get answers with a variant holding the id string.
        if (!reply || sd_bus_message_read(reply.get(), "v", "s", &id) < 0 || !id)
            return why.empty() ? (why = "SessionId: no answer", false) : false;
        sessionId = id;
    }
    castPath_ = readPath(callMethod(
                             bus_, CAST_NAME, CAST_PATH, CAST_NAME, "CreateSession",
                             [&](sd_bus_message* m) {
                                 // Unlinked, the options are empty; linked, their one entry ties
                                 // the cast to the remote session.
                                 if (!linked) return sd_bus_message_append(m, "a{sv}", 0);
                                 return sd_bus_message_append(m, "a{sv}", 1, "remote-desktop-session-id", "s",
                                                              sessionId.c_str());
                             },
                             why))
                    .value_or("");
    if (castPath_.empty()) return false;
    // One stream over every monitor: absolute motion aimed at it reaches them
    // all, and its picture is the whole layout.
    const Rect& area = layout_->bounds();
    streamPath_ = readPath(callMethod(bus_, CAST_NAME, castPath_.c_str(), CAST_SESSION, "RecordArea",
                                      [&](sd_bus_message* m) {
                                          return sd_bus_message_append(m, "iiiia{sv}", area.x, area.y, area.width,
                                                                       area.height, 1, "cursor-mode", "u",
                                                                       CURSOR_HIDDEN);
                                      },
                                      why))
                      .value_or("");
    if (streamPath_.empty()) return false;
    // A linked stream gets no PipeWireStreamAdded match, so start() does not wait for it.
    if (linked) return true;
    sd_bus_match_signal_async(
        bus_, &streamSlot_, CAST_NAME, streamPath_.c_str(), CAST_STREAM, "PipeWireStreamAdded",
        [](sd_bus_message* m, void* self, sd_bus_error*) {
            auto* s = static_cast<MutterSession*>(self);
            // streamAdded_ is set only when the node id has been read.
            if (sd_bus_message_read(m, "u", &s->node_) >= 0) s->streamAdded_ = true;
            return 0;
        },
        nullptr, this);
    return true;
}

MessagePtr MutterSession::callRemote(const char* member, const Append& append, std::string& why,
                                     std::string* errorName) {
    return callMethod(bus_, REMOTE_NAME, remotePath_.c_str(), REMOTE_SESSION, member, append, why, errorName);
}

// Fire-and-forget. posted_ counts calls still in flight, and failure_ keeps only the first error,
// whether from sending or from a reply.
void MutterSession::post(const char* member, const Append& append) {
    sd_bus_message* m = nullptr;
    int r = sd_bus_message_new_method_call(bus_, &m, REMOTE_NAME, remotePath_.c_str(), REMOTE_SESSION, member);
    const MessagePtr request(m);
    if (r >= 0 && append) r = append(m);
    // With no slot the callback belongs to the connection, which the destructor closes.
    if (r >= 0)
        r = sd_bus_call_async(
            bus_, nullptr, m,
            [](sd_bus_message* reply, void* data, sd_bus_error*) {
                auto* self = static_cast<MutterSession*>(data);
                --self->posted_;
                const sd_bus_error* e = sd_bus_message_get_error(reply);
                if (e && self->failure_.empty()) self->failure_ = errorText(*e, -EIO);
                return 0;
            },
            this, std::chrono::duration_cast<std::chrono::microseconds>(BUS_CALL_LIMIT).count());
    // A call that never left is not counted, so settle() does not wait for it.
    if (r < 0) {
        if (failure_.empty()) failure_ = std::string(member) + ": " + std::strerror(-r);
        return;
    }
    ++posted_;
}

// With 3 calls posted and 2 answered by the deadline, posted_ stays 1 and the failure is "Mutter
// did not answer". failure_ is never cleared, so a later settle() stays false.
bool MutterSession::settle() {
    if (posted_ > 0 && !dispatch(Clock::now() + BUS_CALL_LIMIT, [&] { return posted_ == 0; }) && failure_.empty())
        failure_ = "the session bus connection was lost";
    if (posted_ > 0 && failure_.empty()) failure_ = "Mutter did not answer";
    return failure_.empty();
}

bool MutterSession::dispatch(Clock::time_point until, const std::function<bool()>& done) {
    return dispatchBus(bus_, until, done);
}

// closed_ is set by either match: the session's Closed signal or REMOTE_NAME losing its owner.
bool MutterSession::alive() const { return !closed_ && sd_bus_is_open(bus_) > 0; }

// Runs at most once per start; an empty remotePath_ means the unlinked cast is the only session to
// stop.
void MutterSession::stop() {
    if (!started_ || !alive()) return;
    started_ = false;
    std::string ignored;
    if (remotePath_.empty()) callMethod(bus_, CAST_NAME, castPath_.c_str(), CAST_SESSION, "Stop", {}, ignored);
    else callRemote("Stop", {}, ignored);
}

}  // namespace velm::helper::desktops::gnome
