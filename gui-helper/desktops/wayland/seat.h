// The compositor's seat and the input capabilities it announces. A device we
// add that gives the seat its first pointer or keyboard is announced to every
// client, which then makes its input objects; events sent before that are
// lost. A seat that already had them needs no wait at all.
#pragma once

#include <wayland-client.h>

#include <chrono>
#include <cstdint>
#include <memory>

#include "desktops/wayland/connection.h"

namespace velm::helper::desktops::wayland {

class Seat {
public:
    // Binds the first wl_seat and learns its capabilities (one round trip).
    // Nothing when the compositor has no seat or does not answer within `limit`.
    static std::unique_ptr<Seat> open(Connection& connection, std::chrono::milliseconds limit);
    ~Seat();
    Seat(const Seat&) = delete;
    Seat& operator=(const Seat&) = delete;

    wl_seat* get() const { return seat_; }
    // WL_SEAT_CAPABILITY_* bits, as last announced.
    std::uint32_t capabilities() const { return capabilities_; }
    bool has(std::uint32_t caps) const { return (capabilities_ & caps) == caps; }

    // Call after adding a device that gives the seat `caps`, with what the seat
    // had before it. Proves by a round trip that the compositor took the device;
    // when the seat gained a capability by it, waits for the announcement (both
    // within `limit`), then `clientSettle` (and twice the time the announcement
    // took) for the clients to make their input objects, which no event shows.
    // False when the compositor did not answer the round trip or the connection
    // broke.
    bool settleNewDevice(std::uint32_t caps, std::uint32_t before, std::chrono::milliseconds limit,
                         std::chrono::milliseconds clientSettle);
    // Call after removing the devices that alone gave the seat `caps`: waits,
    // within `limit`, until the compositor announces the seat without them.
    // False when it did not.
    bool awaitRemoval(std::uint32_t caps, std::chrono::milliseconds limit);

private:
    Seat(Connection& connection, wl_seat* seat) : c_(connection), seat_(seat) {}

    Connection& c_;
    wl_seat* seat_;
    std::uint32_t capabilities_ = 0;
};

}  // namespace velm::helper::desktops::wayland
