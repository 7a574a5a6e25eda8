// Stands in for a GNOME session's physical keyboard and mouse: a headless
// Mutter has none, so its seat gains a pointer and a keyboard only while a
// remote desktop session is open, and clients make their input objects anew
// for every helper run. This holds one session (and so the devices) open
// until it is ended, as a desktop with real devices would have them.
// Prints "ready" once the devices exist.
#include <cstdio>

#include "desktops/gnome/mutter_session.h"

int main() {
    using velm::helper::desktops::gnome::Clock;
    using velm::helper::desktops::gnome::MutterSession;
    std::string why;
    auto session = MutterSession::open(MutterSession::Kind::keys, why);
    if (!session) {
        std::fprintf(stderr, "mutter_devices: %s\n", why.c_str());
        return 1;
    }
    // The first event of each kind makes the device; a pointer that moved
    // nowhere and a Shift tapped change nothing on the screen.
    session->callRemote("NotifyPointerMotionRelative",
                        [](sd_bus_message* m) { return sd_bus_message_append(m, "dd", 0.0, 0.0); }, why);
    for (int down : {1, 0})
        session->callRemote("NotifyKeyboardKeycode",
                            [&](sd_bus_message* m) { return sd_bus_message_append(m, "ub", 42u, down); }, why);
    std::puts("ready");
    std::fflush(stdout);
    while (session->alive() && session->dispatch(Clock::now() + std::chrono::seconds(1))) {
    }
    return 0;
}
