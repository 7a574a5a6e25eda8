// A remote-control session with Mutter on the user's session bus: an optional
// RemoteDesktop session (input, clipboard) with a ScreenCast stream of the
// primary monitor. Mutter ends both sessions when the connection that made
// them closes, so one object holds that connection for the whole command.
#pragma once

#include <systemd/sd-bus.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace velm::helper::gnome {

using Clock = std::chrono::steady_clock;

// How long one bus call may take before the command gives up on Mutter.
inline constexpr std::chrono::milliseconds CALL_LIMIT{2000};

struct MessageUnref {
    void operator()(sd_bus_message* m) const { sd_bus_message_unref(m); }
};
using MessagePtr = std::unique_ptr<sd_bus_message, MessageUnref>;

struct CastStream {
    std::string path;         // the stream object, named by absolute pointer motion
    std::uint32_t node = 0;   // its PipeWire node
    int width = 0;            // the monitor's size in the layout
    int height = 0;
};

class MutterSession {
public:
    enum class Kind { remoteDesktop, screenCastOnly };

    // Nothing (with `why` set) when the session bus or Mutter's services
    // cannot be reached or the sessions do not start within CALL_LIMIT each.
    static std::unique_ptr<MutterSession> open(Kind kind, std::string& why);
    ~MutterSession();
    MutterSession(const MutterSession&) = delete;
    MutterSession& operator=(const MutterSession&) = delete;

    const CastStream& stream() const { return stream_; }
    sd_bus* bus() const { return bus_; }
    // The RemoteDesktop session's object path (empty for screenCastOnly).
    const std::string& remotePath() const { return remotePath_; }

    // Calls `member` of the RemoteDesktop session with `append` filling in the
    // arguments. The reply, or nothing with `why` set on failure.
    using Append = std::function<int(sd_bus_message*)>;
    MessagePtr callRemote(const char* member, const Append& append, std::string& why);

    // Handles bus traffic (signals, through their handlers) until `done`
    // says so or `until` passes. False when the connection has failed.
    bool dispatch(Clock::time_point until, const std::function<bool()>& done = {});
    // False once the bus connection is broken or Mutter closed the session.
    bool alive() const;

private:
    explicit MutterSession(sd_bus* bus) : bus_(bus) {}
    bool start(Kind kind, std::string& why);

    sd_bus* bus_;
    sd_bus_slot* streamSlot_ = nullptr;
    sd_bus_slot* closedSlot_ = nullptr;
    std::string remotePath_;
    std::string castPath_;
    CastStream stream_;
    bool streamAdded_ = false;
    bool closed_ = false;
};

// The text of a failed call's error, for failure lines.
std::string errorText(const sd_bus_error& error, int r);

}  // namespace velm::helper::gnome
