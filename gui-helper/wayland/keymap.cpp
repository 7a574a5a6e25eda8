#include "keymap.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <xkbcommon/xkbcommon.h>

#include <cstring>
#include <memory>
#include <string_view>

#include "output.h"

namespace velm::wayland {

namespace {

struct Free {
    void operator()(xkb_context* c) const { xkb_context_unref(c); }
    void operator()(xkb_keymap* k) const { xkb_keymap_unref(k); }
    void operator()(char* s) const { std::free(s); }
};

std::uint32_t maskOf(xkb_keymap* keymap, const char* name) {
    const xkb_mod_index_t index = xkb_keymap_mod_get_index(keymap, name);
    return index == XKB_MOD_INVALID ? 0 : 1u << index;
}

}  // namespace

std::optional<Keymap> usKeymap() {
    std::unique_ptr<xkb_context, Free> context(xkb_context_new(XKB_CONTEXT_NO_ENVIRONMENT_NAMES));
    if (!context) return std::nullopt;
    const xkb_rule_names names{"evdev", "pc105", "us", "", ""};
    std::unique_ptr<xkb_keymap, Free> keymap(xkb_keymap_new_from_names(context.get(), &names, XKB_KEYMAP_COMPILE_NO_FLAGS));
    if (!keymap) return std::nullopt;
    std::unique_ptr<char, Free> text(xkb_keymap_get_as_string(keymap.get(), XKB_KEYMAP_FORMAT_TEXT_V1));
    if (!text) return std::nullopt;

    Keymap out;
    const std::string_view bytes(text.get(), std::strlen(text.get()) + 1);
    out.fd.reset(memfd_create("velm-keymap", MFD_CLOEXEC | MFD_ALLOW_SEALING));
    if (!out.fd || !writeAll(out.fd.get(), bytes)) return std::nullopt;
    // The compositor maps it read-only; sealed, nobody can change it under it.
    fcntl(out.fd.get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL);
    out.size = static_cast<std::uint32_t>(bytes.size());
    out.shift = maskOf(keymap.get(), XKB_MOD_NAME_SHIFT);
    out.control = maskOf(keymap.get(), XKB_MOD_NAME_CTRL);
    out.alt = maskOf(keymap.get(), XKB_MOD_NAME_ALT);
    out.super = maskOf(keymap.get(), XKB_MOD_NAME_LOGO);
    return out;
}

}  // namespace velm::wayland
