// The environments of running processes, as the session finder reads them
// from /proc.
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "session/session.h"

namespace velm::helper::session {

struct ProcessEnv {
    pid_t pid = 0;
    uid_t uid = 0;
    Environment env;  // only the variables the finder uses
};

// Processes of a user that `keepUid` accepts, in pid order, with the session
// variables of their environments. A process's user is the one its
// /proc/PID/status names as its real, effective, saved and file-system uid
// alike (the owner of its /proc folder is root for any process that is not
// dumpable). Processes that end meanwhile or cannot be read are left out.
std::vector<ProcessEnv> processEnvironments(const std::function<bool(uid_t)>& keepUid);

// The session variables (DISPLAY, WAYLAND_DISPLAY, ...) of an environment
// block as /proc/PID/environ holds it: NUL-separated NAME=VALUE entries.
Environment sessionVariablesIn(std::string_view block);

// The one uid of a /proc/PID/status text, when its Uid: line names the same
// user four times; nothing otherwise.
std::optional<uid_t> soleUidIn(std::string_view status);

// The value of `name` that most of `procs` give (on a tie, the one that got there first);
// empty when none gives one.
std::string mostNamed(const std::vector<ProcessEnv>& procs, const std::string& name);

// A real person's account, not a system one.
bool isRealUser(uid_t uid);

}  // namespace velm::helper::session
