#include "user.h"

#include <grp.h>
#include <unistd.h>

namespace velm {

std::vector<gid_t> groupsOf(const char* name, gid_t gid) {
    int count = 0;
    getgrouplist(name, gid, nullptr, &count);
    std::vector<gid_t> groups(static_cast<std::size_t>(count > 0 ? count : 1));
    if (getgrouplist(name, gid, groups.data(), &count) < 0 || count <= 0) return {gid};
    groups.resize(static_cast<std::size_t>(count));
    return groups;
}

bool dropToUser(uid_t uid, gid_t gid, const std::vector<gid_t>& groups) {
    if (setgroups(groups.size(), groups.data()) != 0) return false;
    if (setresgid(gid, gid, gid) != 0) return false;
    if (setresuid(uid, uid, uid) != 0) return false;
    // Proof that there is no way back.
    uid_t real = 0, effective = 0, saved = 0;
    getresuid(&real, &effective, &saved);
    return real == uid && effective == uid && saved == uid && (uid == 0 || setuid(0) != 0);
}

}  // namespace velm
