// Wayland work is the session user's: a helper started as root (from an SSH
// shell) acts on another user's compositor as that user, never as root.
#pragma once

#include <sys/types.h>

#include <optional>

namespace velm::wayland {

// The user to become before talking to the compositor: the owner of the
// socket WAYLAND_DISPLAY names (under XDG_RUNTIME_DIR unless absolute) when
// this process is root and that owner is not; nothing when no change is needed.
std::optional<uid_t> userToBecome();

// Drops this process to `uid` for good: that user's supplementary groups, its
// primary group, then the uid, so root cannot be got back. False when a step
// failed (the process may then hold some of the new ids; the caller stops).
bool becomeUser(uid_t uid);

}  // namespace velm::wayland
