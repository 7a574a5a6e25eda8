#include "desktops/wayland/seat.h"

namespace velm::helper::desktops::wayland {

namespace {

const wl_seat_listener SEAT_LISTENER = {
    [](void* data, wl_seat*, std::uint32_t caps) { *static_cast<std::uint32_t*>(data) = caps; },
    [](void*, wl_seat*, const char*) {},
};

}  // namespace

std::unique_ptr<Seat> Seat::open(Connection& connection, std::chrono::milliseconds limit) {
    // From version 3 a keyboard asked for only its keymap can be released
    // again, from 5 the seat too.
    auto* seat = static_cast<wl_seat*>(connection.bind(wl_seat_interface, 5));
    if (!seat) return nullptr;
    std::unique_ptr<Seat> s(new Seat(connection, seat));
    wl_seat_add_listener(seat, &SEAT_LISTENER, &s->capabilities_);
    if (!connection.roundtrip(limit)) return nullptr;
    return s;
}

Seat::~Seat() {
    if (wl_seat_get_version(seat_) >= WL_SEAT_RELEASE_SINCE_VERSION) wl_seat_release(seat_);
    else wl_seat_destroy(seat_);
}

bool Seat::settleNewDevice(std::uint32_t caps, std::uint32_t before, std::chrono::milliseconds limit,
                           std::chrono::milliseconds clientSettle) {
    const auto start = Clock::now();
    const auto deadline = start + limit;
    if (!c_.roundtrip(limit)) return false;
    if ((before & caps) == caps) return true;
    // One that never announces it has taken the device all the same.
    c_.dispatchUntil([&] { return has(caps); }, deadline);
    // A machine that kept the compositor's announcement waiting keeps the
    // clients waiting too: they get twice that on top.
    const auto announced = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    return c_.pump(clientSettle + 2 * announced);
}

bool Seat::awaitRemoval(std::uint32_t caps, std::chrono::milliseconds limit) {
    return c_.dispatchUntil([&] { return (capabilities_ & caps) == 0; }, Clock::now() + limit);
}

}  // namespace velm::helper::desktops::wayland
