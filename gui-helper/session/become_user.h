// The one way into another user's account, taken by root before it lets
// anything of the customer's near it, and never left again.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "common/account.h"
#include "session/session.h"

namespace velm::helper::session {

// Drops this process to `account`: its groups, its primary group, then its
// uid, all three ids of each. Then checks that the process holds exactly
// those groups and ids and cannot get root back. False when any of it did
// not hold (the process may hold some of the new ids: the caller ends).
bool becomeUser(const Account& account);

// The folder logind keeps for `uid` (/run/user/UID), when it is a folder of
// theirs that nobody else may write to; empty otherwise.
std::string runtimeFolderOf(uid_t uid);

// What a process of `account` starts with, built from nothing: HOME, USER
// and LOGNAME from the account, a plain PATH, XDG_RUNTIME_DIR when logind
// keeps that folder for the user; then `chosen` on top (the session's
// variables the caller picked; an empty value leaves the variable out).
std::vector<std::string> freshEnvironment(const Account& account, const Environment& chosen);

}  // namespace velm::helper::session
