// The helper's side of the session finder: find the session before a command
// touches the desktop, and share it with the programs the helper starts.
#pragma once

#include <string_view>

namespace velm::helper {

// Finds the session and puts it into this process's environment (so libxcb,
// the selection keeper and screencapture all see it), or dies with
// "<command>: cannot open display: <why>".
void useSession(std::string_view command);

}  // namespace velm::helper
