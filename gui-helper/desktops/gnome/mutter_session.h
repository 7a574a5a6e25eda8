// A session with Mutter on the user's session bus: a RemoteDesktop session
// (input, clipboard), with a ScreenCast stream of the whole monitor layout
// where absolute pointer motion or a picture needs one. Mutter ends its
// sessions when the connection that made them closes, so one object holds
// that connection for the whole command.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "desktops/gnome/display_layout.h"
#include "desktops/gnome/mutter_bus.h"

namespace velm::helper::desktops::gnome {

class MutterSession {
public:
    enum class Kind {
        clipboard,  // a remote desktop session never started: the clipboard alone
        keys,       // started: keys, buttons, the clipboard; no screen cast
        pointer,    // started, with a cast of the layout that absolute motion is aimed by
        picture,    // a cast of the layout alone, its PipeWire stream ready to be read
    };

    // Nothing (with `why` set) when the session bus or Mutter's services
    // cannot be reached or the sessions do not start within BUS_CALL_LIMIT each.
    // `meanwhile`, when given, runs while Mutter works on the first calls.
    static std::unique_ptr<MutterSession> open(Kind kind, std::string& why,
                                               const std::function<void()>& meanwhile = {});
    ~MutterSession();
    MutterSession(const MutterSession&) = delete;
    MutterSession& operator=(const MutterSession&) = delete;

    sd_bus* bus() const { return bus_; }
    // The RemoteDesktop session's object path (empty for a picture).
    const std::string& remotePath() const { return remotePath_; }
    // The layout and the stream that covers it (pointer and picture only).
    const DisplayLayout& layout() const { return *layout_; }
    const std::string& streamPath() const { return streamPath_; }
    // The stream's PipeWire node (picture only).
    std::uint32_t node() const { return node_; }

    // Calls `member` of the RemoteDesktop session with `append` filling in
    // the arguments. The reply, or nothing with `why` set on failure.
    MessagePtr callRemote(const char* member, const Append& append, std::string& why,
                          std::string* errorName = nullptr);
    // Sends such a call without waiting: its answer comes in while the bus
    // is handled, and a refusal shows in failure().
    void post(const char* member, const Append& append);
    // Why the first posted call that failed did; empty while none has.
    const std::string& failure() const { return failure_; }
    // Handles the bus until every posted call has been answered (within
    // BUS_CALL_LIMIT); false when one was refused or the connection failed.
    bool settle();

    // Handles bus traffic until `done` says so or `until` passes. False when
    // the connection has failed.
    bool dispatch(Clock::time_point until, const std::function<bool()>& done = {});
    // False once the bus connection is broken or Mutter closed the session.
    bool alive() const;
    // Ends the sessions, with Mutter's word that their devices are gone.
    void stop();

private:
    explicit MutterSession(sd_bus* bus) : bus_(bus) {}
    bool start(Kind kind, std::string& why, const std::function<void()>& meanwhile);
    bool castLayout(PendingCall* layoutCall, std::string& why);

    sd_bus* bus_;
    sd_bus_slot* streamSlot_ = nullptr;
    sd_bus_slot* closedSlot_ = nullptr;
    sd_bus_slot* goneSlot_ = nullptr;
    std::string remotePath_;
    std::string castPath_;
    std::string streamPath_;
    std::optional<DisplayLayout> layout_;
    std::uint32_t node_ = 0;
    bool streamAdded_ = false;
    bool started_ = false;
    bool closed_ = false;
    int posted_ = 0;
    std::string failure_;
};

}  // namespace velm::helper::desktops::gnome
