// The helper's side of the session finder: find the session before a command
// touches the desktop, become its user, and share it with the programs the
// helper starts.
#pragma once

#include <string_view>

#include "session.h"

namespace velm::helper {

// Finds the customer's session and puts it into this process's environment
// (so the selection keeper and screencapture see it too), or dies with
// "<command>: cannot open display: <why>". Started as root for another
// user's session, the command goes on in a child that is that user
// (session::CustomerChild) and has only pipes for standard streams; this
// process stays behind as the child's relay, passes on its output and stop
// signals and ends as it ends, and the call returns in the child only.
session::Session useSession(std::string_view command);

// Before `shot` starts the capture program: dies with "shot: cannot open
// display: <why>" when no customer can be found. Root stays root, since the
// program takes the picture as the customer and writes the file with the
// caller's rights; any other caller takes its session as useSession does.
void checkSessionForShot();

}  // namespace velm::helper
