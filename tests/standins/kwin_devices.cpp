// Stands in for a KDE session's physical keyboard and mouse: a KWin on a
// virtual output has none, so its seat gains a pointer and a keyboard only
// while a fake input device is bound, and clients make their input objects
// anew for every helper run. This holds one device until it is ended, as a
// desktop with real devices would have them. KWin grants fake input only to
// programs a desktop entry names, so this one needs an entry too.
// Prints "ready" once the seat has both.
#include <cstdio>

#include "desktops/wayland/connection.h"
#include "desktops/wayland/seat.h"
#include "fake-input-client-protocol.h"

int main() {
    using namespace std::chrono_literals;
    auto c = velm::helper::desktops::wayland::Connection::open(3s);
    if (!c) {
        std::fputs("kwin_devices: no Wayland compositor\n", stderr);
        return 1;
    }
    auto seat = velm::helper::desktops::wayland::Seat::open(*c, 2s);
    auto* input = static_cast<org_kde_kwin_fake_input*>(c->bind(org_kde_kwin_fake_input_interface, 4));
    if (!seat || !input) {
        std::fputs("kwin_devices: no seat or no fake input for this program\n", stderr);
        return 1;
    }
    org_kde_kwin_fake_input_authenticate(input, "velm tests", "a keyboard and mouse that stay");
    constexpr std::uint32_t BOTH = WL_SEAT_CAPABILITY_POINTER | WL_SEAT_CAPABILITY_KEYBOARD;
    if (!c->dispatchUntil([&] { return seat->has(BOTH); }, velm::helper::desktops::wayland::Clock::now() + 5s)) {
        std::fputs("kwin_devices: the seat did not gain a pointer and a keyboard\n", stderr);
        return 1;
    }
    std::puts("ready");
    std::fflush(stdout);
    while (c->pump(1s)) {
    }
    return 0;
}
