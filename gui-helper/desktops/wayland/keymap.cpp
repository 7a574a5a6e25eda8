/*
 * Finds an XKB keymap: the one the seat's keyboard announces, else the last one remembered in the
 * user's runtime directory, else a small built-in one in a sealed memfd. seatKeymap makes a
 * keyboard just long enough for one round trip to catch its keymap event. customerKeymap accepts
 * that keymap only if it reads back whole, then stores its text through remember, which replaces
 * the stored file in one rename. remembered and keymapText check a file's kind and size (and
 * remembered its owner) before using its descriptor.
 */
#include "desktops/wayland/keymap.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "common/output.h"
#include "desktops/wayland/seat.h"

namespace velm::helper::desktops::wayland {

namespace {

// Filled by the keymap handler during seatKeymap's round trip; stays empty if no usable keymap
// arrived.
struct Announced {
    std::optional<Keymap> keymap;
};

// Where the last keymap the seat announced is kept: the session user's own
// runtime folder.
std::string rememberedPath() {
    // An unset or relative XDG_RUNTIME_DIR gives an empty path, which turns remembering off.
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    return runtime && *runtime == '/' ? std::string(runtime) + "/velm-gui-helper.keymap" : std::string();
}

// The larger keymaps of the field are some 100 KB.
constexpr off_t KEYMAP_MAX = off_t{1} << 20;

// A keymap that cannot be read gives empty text, which remember treats as nothing to keep.
std::string textOf(const Keymap& keymap) { return keymapText(keymap).value_or(std::string()); }

std::optional<Keymap> remembered() {
    const std::string path = rememberedPath();
    if (path.empty()) return std::nullopt;
    // O_NOFOLLOW refuses a symlink at the path, and O_NONBLOCK keeps the open from waiting on a
    // FIFO. The checks below then require a regular file owned by this user, between 1 byte and 1
    // MiB.
    UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    struct stat st {};
    if (!fd || fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid() || st.st_size <= 0 ||
        st.st_size > KEYMAP_MAX)
        return std::nullopt;
    Keymap out;
    out.fd = std::move(fd);
    // The size comes from the file itself and fits in 32 bits, since it is at most 1 MiB.
    out.size = static_cast<std::uint32_t>(st.st_size);
    return out;
}

// Keeps `keymap` for later runs, unless it is kept already.
void remember(const Keymap& keymap) {
    const std::string path = rememberedPath();
    if (path.empty() || keymap.size > KEYMAP_MAX) return;
    const std::string text = textOf(keymap);
    if (text.empty()) return;
    // The write is skipped when the stored keymap has the same size and the same text.
    if (const auto kept = remembered(); kept && kept->size == keymap.size && textOf(*kept) == text) return;
    const std::string temporary = path + ".new";
    // Mode 0600 keeps the file to this user. It is written under a temporary name and renamed over
    // the path, so a reader sees either the old file or the whole new one.
    UniqueFd out(open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
    // Any failure, a failed rename included, removes the temporary file.
    if (!out || !writeAll(out.get(), text) || rename(temporary.c_str(), path.c_str()) != 0) unlink(temporary.c_str());
}

// Only the keymap event matters here. The other five handlers (enter, leave, key, modifiers,
// repeat info) are empty but present, because libwayland calls whichever entry an event names.
const wl_keyboard_listener KEYBOARD_LISTENER = {
    [](void* data, wl_keyboard*, std::uint32_t format, std::int32_t fd, std::uint32_t size) {
        auto* a = static_cast<Announced*>(data);
        // The fd is owned at once, so it is released even for a rejected format or a zero size.
        UniqueFd owned(fd);
        if (format != WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1 || size == 0) return;
        // A later keymap event replaces an earlier one.
        a->keymap.emplace();
        a->keymap->fd = std::move(owned);
        a->keymap->size = size;
    },
    [](void*, wl_keyboard*, std::uint32_t, wl_surface*, wl_array*) {},
    [](void*, wl_keyboard*, std::uint32_t, wl_surface*) {},
    [](void*, wl_keyboard*, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t) {},
    [](void*, wl_keyboard*, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t) {},
    [](void*, wl_keyboard*, std::int32_t, std::int32_t) {},
};

// Key codes are Linux input codes plus 8; the names are XKB's usual ones.
constexpr std::string_view FALLBACK = R"(xkb_keymap {
xkb_keycodes "velm" {
  minimum = 8; maximum = 255;
  <ESC> = 9; <AE01> = 10; <AE02> = 11; <AE03> = 12; <AE04> = 13; <AE05> = 14; <AE06> = 15; <AE07> = 16;
  <AE08> = 17; <AE09> = 18; <AE10> = 19; <AE11> = 20; <AE12> = 21; <BKSP> = 22; <TAB> = 23;
  <AD01> = 24; <AD02> = 25; <AD03> = 26; <AD04> = 27; <AD05> = 28; <AD06> = 29; <AD07> = 30; <AD08> = 31;
  <AD09> = 32; <AD10> = 33; <AD11> = 34; <AD12> = 35; <RTRN> = 36; <LCTL> = 37;
  <AC01> = 38; <AC02> = 39; <AC03> = 40; <AC04> = 41; <AC05> = 42; <AC06> = 43; <AC07> = 44; <AC08> = 45;
  <AC09> = 46; <AC10> = 47; <AC11> = 48; <TLDE> = 49; <LFSH> = 50; <BKSL> = 51;
  <AB01> = 52; <AB02> = 53; <AB03> = 54; <AB04> = 55; <AB05> = 56; <AB06> = 57; <AB07> = 58; <AB08> = 59;
  <AB09> = 60; <AB10> = 61; <LALT> = 64; <SPCE> = 65;
  <FK01> = 67; <FK02> = 68; <FK03> = 69; <FK04> = 70; <FK05> = 71; <FK06> = 72; <FK07> = 73; <FK08> = 74;
  <FK09> = 75; <FK10> = 76; <FK11> = 95; <FK12> = 96;
  <HOME> = 110; <UP> = 111; <PGUP> = 112; <LEFT> = 113; <RGHT> = 114; <END> = 115; <DOWN> = 116; <PGDN> = 117;
  <INS> = 118; <DELE> = 119; <LWIN> = 133;
};
xkb_types "velm" {
  type "ONE_LEVEL" { modifiers = none; level_name[Level1] = "Any"; };
  type "TWO_LEVEL" { modifiers = Shift; map[Shift] = Level2; level_name[Level1] = "Base"; level_name[Level2] = "Shift"; };
  type "ALPHABETIC" {
    modifiers = Shift + Lock; map[Shift] = Level2; map[Lock] = Level2;
    level_name[Level1] = "Base"; level_name[Level2] = "Caps";
  };
};
xkb_compatibility "velm" {
  interpret Shift_L { action = SetMods(modifiers = Shift); };
  interpret Control_L { action = SetMods(modifiers = Control); };
  interpret Alt_L { action = SetMods(modifiers = Mod1); };
  interpret Super_L { action = SetMods(modifiers = Mod4); };
};
xkb_symbols "velm" {
  key <ESC> { [ Escape ] }; key <BKSP> { [ BackSpace ] }; key <TAB> { [ Tab, ISO_Left_Tab ] };
  key <RTRN> { [ Return ] }; key <SPCE> { [ space ] }; key <INS> { [ Insert ] }; key <DELE> { [ Delete ] };
  key <AE01> { [ 1, exclam ] }; key <AE02> { [ 2, at ] }; key <AE03> { [ 3, numbersign ] };
  key <AE04> { [ 4, dollar ] }; key <AE05> { [ 5, percent ] }; key <AE06> { [ 6, asciicircum ] };
  key <AE07> { [ 7, ampersand ] }; key <AE08> { [ 8, asterisk ] }; key <AE09> { [ 9, parenleft ] };
  key <AE10> { [ 0, parenright ] }; key <AE11> { [ minus, underscore ] }; key <AE12> { [ equal, plus ] };
  key <AD01> { [ q, Q ] }; key <AD02> { [ w, W ] }; key <AD03> { [ e, E ] }; key <AD04> { [ r, R ] };
  key <AD05> { [ t, T ] }; key <AD06> { [ y, Y ] }; key <AD07> { [ u, U ] }; key <AD08> { [ i, I ] };
  key <AD09> { [ o, O ] }; key <AD10> { [ p, P ] }; key <AD11> { [ bracketleft, braceleft ] };
  key <AD12> { [ bracketright, braceright ] };
  key <AC01> { [ a, A ] }; key <AC02> { [ s, S ] }; key <AC03> { [ d, D ] }; key <AC04> { [ f, F ] };
  key <AC05> { [ g, G ] }; key <AC06> { [ h, H ] }; key <AC07> { [ j, J ] }; key <AC08> { [ k, K ] };
  key <AC09> { [ l, L ] }; key <AC10> { [ semicolon, colon ] }; key <AC11> { [ apostrophe, quotedbl ] };
  key <TLDE> { [ grave, asciitilde ] }; key <BKSL> { [ backslash, bar ] };
  key <AB01> { [ z, Z ] }; key <AB02> { [ x, X ] }; key <AB03> { [ c, C ] }; key <AB04> { [ v, V ] };
  key <AB05> { [ b, B ] }; key <AB06> { [ n, N ] }; key <AB07> { [ m, M ] }; key <AB08> { [ comma, less ] };
  key <AB09> { [ period, greater ] }; key <AB10> { [ slash, question ] };
  key <FK01> { [ F1 ] }; key <FK02> { [ F2 ] }; key <FK03> { [ F3 ] }; key <FK04> { [ F4 ] };
  key <FK05> { [ F5 ] }; key <FK06> { [ F6 ] }; key <FK07> { [ F7 ] }; key <FK08> { [ F8 ] };
  key <FK09> { [ F9 ] }; key <FK10> { [ F10 ] }; key <FK11> { [ F11 ] }; key <FK12> { [ F12 ] };
  key <HOME> { [ Home ] }; key <UP> { [ Up ] }; key <PGUP> { [ Prior ] }; key <LEFT> { [ Left ] };
  key <RGHT> { [ Right ] }; key <END> { [ End ] }; key <DOWN> { [ Down ] }; key <PGDN> { [ Next ] };
  key <LCTL> { [ Control_L ] }; key <LFSH> { [ Shift_L ] }; key <LALT> { [ Alt_L ] }; key <LWIN> { [ Super_L ] };
  modifier_map Control { <LCTL> }; modifier_map Shift { <LFSH> };
  modifier_map Mod1 { <LALT> }; modifier_map Mod4 { <LWIN> };
};
};
)";

}  // namespace

std::optional<Keymap> seatKeymap(Connection& connection, const Seat& seat, std::chrono::milliseconds limit) {
    // Without a keyboard no keymap event would come, so no keyboard is made.
    if (!seat.has(WL_SEAT_CAPABILITY_KEYBOARD)) return std::nullopt;
    Announced announced;
    wl_keyboard* keyboard = wl_seat_get_keyboard(seat.get());
    wl_keyboard_add_listener(keyboard, &KEYBOARD_LISTENER, &announced);
    // The compositor announces the keymap, if it has one, as it makes the keyboard.
    connection.roundtrip(limit);
    // release (version 3 and later) also tells the compositor; older keyboards can only be
    // destroyed on the client side.
    if (wl_keyboard_get_version(keyboard) >= WL_KEYBOARD_RELEASE_SINCE_VERSION) wl_keyboard_release(keyboard);
    else wl_keyboard_destroy(keyboard);
    return std::move(announced.keymap);
}

std::optional<std::string> keymapText(const Keymap& keymap) {
    // Read, not mapped: a file shorter than the size it came with would end
    // the process with SIGBUS where the mapping runs past it.
    struct stat st {};
    // The file must hold at least `size` bytes; any bytes past that are ignored.
    if (keymap.size == 0 || keymap.size > KEYMAP_MAX || fstat(keymap.fd.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
        st.st_size < static_cast<off_t>(keymap.size))
        return std::nullopt;
    std::string text(keymap.size, '\0');
    std::size_t have = 0;
    while (have < text.size()) {
        // pread at an explicit offset reads from the start whatever the descriptor's file position
        // is, and leaves that position unchanged.
        const ssize_t got = pread(keymap.fd.get(), text.data() + have, text.size() - have, static_cast<off_t>(have));
        if (got < 0 && errno == EINTR) continue;
        // An early end of file or an error gives nothing rather than part of a keymap.
        if (got <= 0) return std::nullopt;
        have += static_cast<std::size_t>(got);
    }
    return text;
}

std::optional<Keymap> customerKeymap(Connection& connection, const Seat& seat, std::chrono::milliseconds limit) {
    // One that cannot be read whole is not passed on as the customer's.
    if (auto announced = seatKeymap(connection, seat, limit); announced && keymapText(*announced)) {
        // Stored only after it has read back whole.
        remember(*announced);
        return announced;
    }
    // With a keyboard but no readable announced keymap, the remembered one is used; without a
    // keyboard, none.
    if (seat.has(WL_SEAT_CAPABILITY_KEYBOARD)) return remembered();
    return std::nullopt;
}

std::optional<Keymap> fallbackKeymap() {
    Keymap out;
    const std::string_view bytes(FALLBACK.data(), FALLBACK.size() + 1);  // the NUL the compositor expects
    // An anonymous memory file leaves nothing on disk; MFD_ALLOW_SEALING lets it be sealed below.
    out.fd.reset(memfd_create("velm-keymap", MFD_CLOEXEC | MFD_ALLOW_SEALING));
    if (!out.fd || !writeAll(out.fd.get(), bytes)) return std::nullopt;
    // The compositor maps it read-only; sealed, nobody can change it under it.
    fcntl(out.fd.get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL);
    // The size counts the trailing NUL: a text of N characters is announced as N + 1 bytes.
    out.size = static_cast<std::uint32_t>(bytes.size());
    return out;
}

}  // namespace velm::helper::desktops::wayland
