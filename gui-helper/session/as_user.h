// Work that must be done as the session's user (its D-Bus session bus
// refuses other users; a compositor may too), never with root's rights.
#pragma once

#include <functional>
#include <optional>

#include "session.h"

namespace velm::session {

// Runs `work` in a child process that is the session's user: from root it
// drops to the session's uid, its primary gid and that user's groups
// (setgroups, setresgid, setresuid), and cannot get root back; a caller that
// already is that user stays as it is. The child's environment carries the
// session (applySession) and the user's HOME, USER and LOGNAME where known.
// The child's exit status is what `work` returns; it is killed when this
// process dies.
//
// Returns that exit status, or nothing when the child could not be started,
// could not become the user (a caller that is neither root nor the user), or
// was ended by a signal (an exit status of 125 counts as "could not become
// the user"). Blocks until the child has ended and reaps it.
std::optional<int> runAsSessionUser(const Session& session, const std::function<int()>& work);

}  // namespace velm::session
