// The helper's side of the session finder: find the session before a command
// touches the desktop, become its user, and share it with the programs the
// helper starts.
#pragma once

#include <string_view>

#include "front_end.h"
#include "session/session.h"

namespace velm::helper::session {

// Started as root's customer child (argv[1] is session::CUSTOMER_MODE, and
// this process is not root): the command's words from root's request, whose
// customer useSession then acts for. Nothing for any other start.
std::optional<Args> customerRequest(int argc, char* const* argv);

// Finds the customer's session and puts it into this process's environment
// (so the selection keeper and screencapture see it too), or dies with
// "<command>: cannot open display: <why>". Started as root for another
// user's session, the command `args` goes on in a fresh image of this
// program as that user (session::CustomerChild), and this process ends as
// the child ends, with its one line: the call returns in the child only.
session::Session useSession(std::string_view command, const Args& args);

// Before `shot` starts the capture program: dies with "shot: cannot open
// display: <why>" when no customer can be found. Root stays root, since the
// program takes the picture as the customer and writes the file with the
// caller's rights; any other caller takes its session as useSession does.
void checkSessionForShot(const Args& args);

}  // namespace velm::helper::session
