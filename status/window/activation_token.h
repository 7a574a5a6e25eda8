// Activation tokens of a Wayland desktop (xdg-activation): a window may take the focus, or
// at least ask for the user's attention, only with a token the compositor handed out.
#pragma once

#include <string>

namespace velm {

// The token this program was started with (XDG_ACTIVATION_TOKEN), taken out of the
// environment so that nothing else spends it; empty when there is none or it is malformed.
std::string takeStartToken();

// A new token from the compositor of WAYLAND_DISPLAY, asked for over a connection of its
// own; empty when the session is not Wayland or the compositor offers no activation.
// Whether the window then gets the focus or only asks for attention is the compositor's
// decision: this token was not made by a click of the user's.
std::string newActivationToken();

// True when `token` may be passed on: printable ASCII, no spaces, of a sane length.
bool plausibleToken(const std::string& token);

}  // namespace velm
