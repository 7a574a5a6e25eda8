// Stands in for the physical keyboard and mouse of a wlroots desktop: a
// headless sway has none, so its seat would gain a pointer and a keyboard only
// while the helper runs. This holds a virtual pointer and a virtual keyboard
// with the customer's layout until it is ended, as a desktop with real devices
// has them. On SIGUSR1 it types one key, as the customer would.
//   velm_test_sway_devices [LAYOUT [CODE]]   (LAYOUT: an XKB layout, "us" by
//   default; CODE: the Linux input code SIGUSR1 types, KEY_Q by default)
// Prints "ready" once the seat has both; "typed" after each key.
#include <linux/input-event-codes.h>
#include <sys/mman.h>
#include <xkbcommon/xkbcommon.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/output.h"
#include "common/unique_fd.h"
#include "desktops/wayland/connection.h"
#include "desktops/wayland/seat.h"
#include "virtual-keyboard-unstable-v1-client-protocol.h"
#include "wlr-virtual-pointer-unstable-v1-client-protocol.h"

namespace {

volatile std::sig_atomic_t TYPE_ASKED = 0;

int fail(const char* why) {
    std::fprintf(stderr, "sway_devices: %s\n", why);
    return 1;
}

// The layout's keymap text, NUL included, in a memfd.
velm::UniqueFd keymapOf(const char* layout, std::uint32_t& size) {
    xkb_context* context = xkb_context_new(XKB_CONTEXT_NO_ENVIRONMENT_NAMES);
    const xkb_rule_names names{"evdev", "pc105", layout, "", ""};
    xkb_keymap* keymap = context ? xkb_keymap_new_from_names(context, &names, XKB_KEYMAP_COMPILE_NO_FLAGS) : nullptr;
    char* text = keymap ? xkb_keymap_get_as_string(keymap, XKB_KEYMAP_FORMAT_TEXT_V1) : nullptr;
    velm::UniqueFd fd;
    if (text) {
        size = static_cast<std::uint32_t>(std::strlen(text) + 1);
        fd.reset(memfd_create("sway-devices-keymap", MFD_CLOEXEC));
        if (fd && !velm::writeAll(fd.get(), std::string_view(text, size))) fd.reset();
    }
    std::free(text);
    if (keymap) xkb_keymap_unref(keymap);
    if (context) xkb_context_unref(context);
    return fd;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace std::chrono_literals;
    const char* layout = argc > 1 ? argv[1] : "us";
    const std::uint32_t code = argc > 2 ? static_cast<std::uint32_t>(std::atoi(argv[2])) : KEY_Q;
    std::signal(SIGUSR1, [](int) { TYPE_ASKED = 1; });

    auto c = velm::helper::desktops::wayland::Connection::open(3s);
    if (!c) return fail("no Wayland compositor");
    auto seat = velm::helper::desktops::wayland::Seat::open(*c, 2s);
    auto* pointers = static_cast<zwlr_virtual_pointer_manager_v1*>(c->bind(zwlr_virtual_pointer_manager_v1_interface, 1));
    auto* keyboards =
        static_cast<zwp_virtual_keyboard_manager_v1*>(c->bind(zwp_virtual_keyboard_manager_v1_interface, 1));
    if (!seat || !pointers || !keyboards) return fail("no seat or no virtual devices");
    std::uint32_t size = 0;
    const velm::UniqueFd keymap = keymapOf(layout, size);
    if (!keymap) return fail("cannot compile the layout");

    zwlr_virtual_pointer_manager_v1_create_virtual_pointer(pointers, seat->get());
    auto* keyboard = zwp_virtual_keyboard_manager_v1_create_virtual_keyboard(keyboards, seat->get());
    zwp_virtual_keyboard_v1_keymap(keyboard, WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1, keymap.get(), size);
    constexpr std::uint32_t BOTH = WL_SEAT_CAPABILITY_POINTER | WL_SEAT_CAPABILITY_KEYBOARD;
    if (!c->dispatchUntil([&] { return seat->has(BOTH); }, velm::helper::desktops::wayland::Clock::now() + 5s))
        return fail("the seat did not gain a pointer and a keyboard");
    std::puts("ready");
    std::fflush(stdout);
    for (;;) {
        c->dispatchUntil([] { return TYPE_ASKED != 0; }, velm::helper::desktops::wayland::Clock::now() + 1h);
        if (c->broken()) return 0;
        if (!TYPE_ASKED) continue;
        TYPE_ASKED = 0;
        zwp_virtual_keyboard_v1_key(keyboard, 0, code, WL_KEYBOARD_KEY_STATE_PRESSED);
        zwp_virtual_keyboard_v1_key(keyboard, 0, code, WL_KEYBOARD_KEY_STATE_RELEASED);
        if (!c->roundtrip(2s)) return 0;
        std::puts("typed");
        std::fflush(stdout);
    }
}
