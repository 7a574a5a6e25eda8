// Becoming another user for good, as work that must not keep root's rights does.
#pragma once

#include <sys/types.h>

#include <vector>

namespace velm {

// The groups of the account `name` whose primary group is `gid`, that group
// included; `gid` alone when they cannot be looked up.
std::vector<gid_t> groupsOf(const char* name, gid_t gid);

// Drops this process to `uid`: the supplementary `groups`, the primary `gid`,
// then the uid, all three ids of each, so that root cannot be got back. False
// when a step failed (the process may then hold some of the new ids; the
// caller stops).
bool dropToUser(uid_t uid, gid_t gid, const std::vector<gid_t>& groups);

}  // namespace velm
