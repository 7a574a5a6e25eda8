/*
 * Makes bounded D-Bus method calls over sd-bus and runs the connection's event loop for them. A
 * PendingCall sends its call at once with a BUS_CALL_LIMIT timeout and registers onReply, which
 * records either the reply or the error text and name. take() then runs dispatchBus until that
 * flag is set, so several calls can be in flight before any is taken. callMethod is a send
 * followed at once by a take. busWait turns sd-bus's poll needs into a steady_clock deadline, and
 * takeDescriptor copies a file descriptor out of a reply.
 */
#include "desktops/gnome/mutter_bus.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace velm::helper::desktops::gnome {

namespace {

// Rounds up, so 1500 ns becomes 2 µs rather than 1; a negative duration (a passed deadline)
// becomes 0.
std::uint64_t usec(Clock::duration d) {
    const auto us = std::chrono::ceil<std::chrono::microseconds>(d).count();
    return static_cast<std::uint64_t>(std::max<std::int64_t>(0, us));
}

}  // namespace

// Uses the error's message, else its name; with no error set, `r` is a negative errno, so r = -EIO
// gives strerror(EIO).
std::string errorText(const sd_bus_error& error, int r) {
    if (sd_bus_error_is_set(&error)) return error.message ? error.message : error.name;
    return std::strerror(-r);
}

// The call is taken within the same statement, and the temporary's destructor then releases its
// slot.
MessagePtr callMethod(sd_bus* bus, const char* name, const char* path, const char* iface, const char* member,
                      const Append& append, std::string& why, std::string* errorName) {
    return PendingCall(bus, name, path, iface, member, append).take(why, errorName);
}

PendingCall::PendingCall(sd_bus* bus, const char* name, const char* path, const char* iface, const char* member,
                         const Append& append)
    : bus_(bus), member_(member) {
    sd_bus_message* m = nullptr;
    int r = sd_bus_message_new_method_call(bus, &m, name, path, iface, member);
    // Owning the message here releases it on every return path, including failure.
    const MessagePtr request(m);
    if (r >= 0 && append) r = append(m);
    // `this` is the callback data, which is why copying is deleted and the slot is released in the
    // destructor.
    if (r >= 0) r = sd_bus_call_async(bus, &slot_, m, onReply, this, usec(BUS_CALL_LIMIT));
    // A call that never went out counts as answered, so take() reports its error without
    // dispatching.
    if (r < 0) {
        answered_ = true;
        error_ = std::strerror(-r);
    }
}

// Dropping the slot detaches onReply, so a late reply cannot reach a destroyed object.
PendingCall::~PendingCall() { sd_bus_slot_unref(slot_); }

int PendingCall::onReply(sd_bus_message* m, void* data, sd_bus_error*) {
    auto* self = static_cast<PendingCall*>(data);
    self->answered_ = true;
    if (const sd_bus_error* e = sd_bus_message_get_error(m)) {
        self->error_ = errorText(*e, -EIO);
        if (e->name) self->errorName_ = e->name;
    } else {
        // An extra reference keeps the reply after the callback returns.
        self->reply_.reset(sd_bus_message_ref(m));
    }
    return 0;
}

MessagePtr PendingCall::take(std::string& why, std::string* errorName) {
    // sd-bus answers a call that times out with an error reply of its own.
    if (!answered_ && !dispatchBus(bus_, Clock::now() + BUS_CALL_LIMIT, [&] { return answered_; }))
        error_ = "the session bus connection was lost";
    // Dispatch ends with true at the deadline, so an unanswered call needs its own text here.
    if (!answered_ && error_.empty()) error_ = "no answer";
    if (reply_) return std::move(reply_);
    // For example "Start: " followed by the error text.
    why = member_ + ": " + error_;
    if (errorName) *errorName = errorName_;
    return nullptr;
}

BusWait busWait(sd_bus* bus) {
    BusWait w;
    w.fd = sd_bus_get_fd(bus);
    const int events = sd_bus_get_events(bus);
    // A negative result (an error) asks poll for no events.
    w.events = static_cast<short>(events > 0 ? events : 0);
    std::uint64_t timeout = 0;
    // An absolute CLOCK_MONOTONIC time in microseconds, or UINT64_MAX for none.
    if (sd_bus_get_timeout(bus, &timeout) >= 0 && timeout != UINT64_MAX) {
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        // For example, a timeout of 5 000 000 µs at a monotonic now of 4 200 000 µs gives until =
        // now + 800 ms.
        const std::uint64_t nowUs = static_cast<std::uint64_t>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
        w.until = Clock::now() + std::chrono::microseconds(timeout > nowUs ? timeout - nowUs : 0);
    }
    return w;
}

// Returns true when `done` holds or `until` passes alike, so callers must check their own state
// afterwards.
bool dispatchBus(sd_bus* bus, Clock::time_point until, const std::function<bool()>& done) {
    for (;;) {
        int r;
        while ((r = sd_bus_process(bus, nullptr)) > 0) {
            if (done && done()) return true;
        }
        if (r < 0) return false;
        if (done && done()) return true;
        const auto left = until - Clock::now();
        if (left <= Clock::duration::zero()) return true;
        r = sd_bus_wait(bus, usec(left));
        // A signal ends the wait early; the caller's `done` decides what it means.
        if (r == -EINTR) {
            if (done && done()) return true;
            continue;
        }
        if (r < 0) return false;
    }
}

UniqueFd takeDescriptor(sd_bus_message* reply) {
    int fd = -1;
    if (!reply || sd_bus_message_read(reply, "h", &fd) < 0) return UniqueFd();
    // The reply keeps its own; ours must outlive it.
    UniqueFd own(fcntl(fd, F_DUPFD_CLOEXEC, 3));
    // Non-blocking, so readers and writers see EAGAIN instead of stalling past their deadlines.
    if (own) fcntl(own.get(), F_SETFL, fcntl(own.get(), F_GETFL) | O_NONBLOCK);
    return own;
}

}  // namespace velm::helper::desktops::gnome
