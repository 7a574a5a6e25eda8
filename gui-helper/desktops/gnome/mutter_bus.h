// Calls to Mutter's services on the user's session bus, each bounded.
#pragma once

#include <systemd/sd-bus.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "common/unique_fd.h"
#include "time_limits.h"

namespace velm::helper::desktops::gnome {

using Clock = std::chrono::steady_clock;

// Mutter's services, their objects and interfaces.
inline constexpr const char* REMOTE_NAME = "org.gnome.Mutter.RemoteDesktop";
inline constexpr const char* REMOTE_PATH = "/org/gnome/Mutter/RemoteDesktop";
inline constexpr const char* REMOTE_SESSION = "org.gnome.Mutter.RemoteDesktop.Session";
inline constexpr const char* CAST_NAME = "org.gnome.Mutter.ScreenCast";
inline constexpr const char* CAST_PATH = "/org/gnome/Mutter/ScreenCast";
inline constexpr const char* CAST_SESSION = "org.gnome.Mutter.ScreenCast.Session";
inline constexpr const char* CAST_STREAM = "org.gnome.Mutter.ScreenCast.Stream";

struct MessageUnref {
    void operator()(sd_bus_message* m) const { sd_bus_message_unref(m); }
};
using MessagePtr = std::unique_ptr<sd_bus_message, MessageUnref>;

// Fills in a call's arguments; an sd-bus result (negative on failure).
using Append = std::function<int(sd_bus_message*)>;

// The reply to one method call, or nothing with `why` set (and `errorName`,
// when given, set to the D-Bus error's name, if the peer sent one).
MessagePtr callMethod(sd_bus* bus, const char* name, const char* path, const char* iface, const char* member,
                      const Append& append, std::string& why, std::string* errorName = nullptr);

// A method call sent at once, its reply taken later, so that calls that do
// not depend on each other travel together.
class PendingCall {
public:
    PendingCall(sd_bus* bus, const char* name, const char* path, const char* iface, const char* member,
                const Append& append = {});
    ~PendingCall();
    PendingCall(const PendingCall&) = delete;
    PendingCall& operator=(const PendingCall&) = delete;

    // The reply, handling the bus until it comes (within BUS_CALL_LIMIT of the
    // call); nothing with `why` (and `errorName`, when given) set on failure.
    MessagePtr take(std::string& why, std::string* errorName = nullptr);

private:
    static int onReply(sd_bus_message* m, void* self, sd_bus_error*);

    sd_bus* bus_;
    std::string member_;
    sd_bus_slot* slot_ = nullptr;
    bool answered_ = false;
    MessagePtr reply_;
    std::string error_, errorName_;
};

// The text of a failed call's error, for failure lines.
std::string errorText(const sd_bus_error& error, int r);

// Handles bus traffic (signals and replies, through their handlers) until
// `done` says so or `until` passes. False when the connection has failed.
bool dispatchBus(sd_bus* bus, Clock::time_point until, const std::function<bool()>& done = {});

// What a poll() on the bus should wait for, and until when at most.
struct BusWait {
    int fd = -1;
    short events = 0;
    Clock::time_point until = Clock::time_point::max();
};
BusWait busWait(sd_bus* bus);

// The descriptor a reply carries ('h'), as a copy of our own, non-blocking;
// invalid when it carries none.
UniqueFd takeDescriptor(sd_bus_message* reply);

}  // namespace velm::helper::desktops::gnome
