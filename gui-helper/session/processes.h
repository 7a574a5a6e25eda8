// The environments of running processes, as the session finder reads them
// from /proc.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

#include "session.h"

namespace velm::session {

struct ProcessEnv {
    pid_t pid = 0;
    uid_t uid = 0;
    gid_t gid = 0;
    Environment env;  // only the variables the finder uses
};

// Processes whose owner passes `keepUid`, in pid order, with the session
// variables of their environments. Processes that end meanwhile or cannot be
// read are left out.
std::vector<ProcessEnv> processEnvironments(const std::function<bool(uid_t)>& keepUid);

// The value of `name` that most of `procs` give (on a tie, the one that got there first);
// empty when none gives one.
std::string mostNamed(const std::vector<ProcessEnv>& procs, const std::string& name);

// A real person's account, not a system one.
bool isRealUser(uid_t uid);

}  // namespace velm::session
