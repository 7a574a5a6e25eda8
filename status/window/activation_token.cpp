/*
 * Obtains xdg-activation tokens so the window may take the focus on Wayland. takeStartToken
 * consumes the token passed in the environment; newActivationToken opens its own connection, binds
 * the activation global in one round trip, asks for a token and waits one more round trip for the
 * answer. Both return an empty string unless plausibleToken accepts the result.
 */
#include "window/activation_token.h"

#include <cstdlib>
#include <memory>
#include <string_view>

#include <wayland-client.h>

#include "xdg-activation-v1-client-protocol.h"

namespace velm {

namespace {

// Longest accepted token in bytes; a 257-byte token is refused.
constexpr size_t MAX_TOKEN = 256;

template <class T, void (*Release)(T*)>
struct Releaser {
    void operator()(T* object) const {
        if (object != nullptr) Release(object);
    }
};

using Display = std::unique_ptr<wl_display, Releaser<wl_display, wl_display_disconnect>>;
using Registry = std::unique_ptr<wl_registry, Releaser<wl_registry, wl_registry_destroy>>;
using Activation = std::unique_ptr<xdg_activation_v1, Releaser<xdg_activation_v1, xdg_activation_v1_destroy>>;
using Token = std::unique_ptr<xdg_activation_token_v1, Releaser<xdg_activation_token_v1, xdg_activation_token_v1_destroy>>;

// Runs once per global the compositor announces; only the activation interface is bound, at
// version 1, into the pointer given as listener data.
void announced(void* data, wl_registry* registry, uint32_t name, const char* interface, uint32_t /*version*/) {
    if (std::string_view(interface) == xdg_activation_v1_interface.name) {
        *static_cast<xdg_activation_v1**>(data) =
            static_cast<xdg_activation_v1*>(wl_registry_bind(registry, name, &xdg_activation_v1_interface, 1));
    }
}
void withdrawn(void*, wl_registry*, uint32_t) {}
constexpr wl_registry_listener REGISTRY{announced, withdrawn};

void tokenDone(void* data, xdg_activation_token_v1*, const char* token) { *static_cast<std::string*>(data) = token; }
constexpr xdg_activation_token_v1_listener TOKEN{tokenDone};

}  // namespace

bool plausibleToken(const std::string& token) {
    if (token.empty() || token.size() > MAX_TOKEN) return false;
    for (const char c : token) {
        // Bytes up to the space and above the tilde fail; a byte of 0x80 or more fails whether
        // char is signed (negative) or unsigned (above '~').
        if (c <= ' ' || c > '~') return false;
    }
    return true;
}

std::string takeStartToken() {
    const char* given = std::getenv("XDG_ACTIVATION_TOKEN");
    std::string token = given != nullptr ? given : "";
    // Removed even when malformed, so child processes do not inherit it.
    unsetenv("XDG_ACTIVATION_TOKEN");
    return plausibleToken(token) ? token : std::string();
}

std::string newActivationToken() {
    if (std::getenv("WAYLAND_DISPLAY") == nullptr) return {};
    // Locals are destroyed in reverse order, so the token request, the activation object and the
    // registry are released before this holder disconnects.
    const Display display(wl_display_connect(nullptr));
    if (!display) return {};
    xdg_activation_v1* bound = nullptr;
    const Registry registry(wl_display_get_registry(display.get()));
    wl_registry_add_listener(registry.get(), &REGISTRY, &bound);
    // The announcements arrive during this round trip, so `bound` is set, or still null, by the
    // time it is read.
    if (wl_display_roundtrip(display.get()) < 0) return {};
    const Activation activation(bound);
    if (!activation) return {};

    std::string token;
    const Token request(xdg_activation_v1_get_activation_token(activation.get()));
    xdg_activation_token_v1_add_listener(request.get(), &TOKEN, &token);
    xdg_activation_token_v1_set_app_id(request.get(), "velm-status");
    xdg_activation_token_v1_commit(request.get());
    // The compositor answers the commit before it answers the round trip that follows it.
    if (wl_display_roundtrip(display.get()) < 0) return {};
    // If the done event never came, `token` is still empty and fails the check.
    return plausibleToken(token) ? token : std::string();
}

}  // namespace velm
