/*
 * Switches the process to a user's account for good and builds that user's environment. becomeUser
 * sets the supplementary groups, then the group ids, then the user ids, and checks that each took
 * and that root cannot be regained. runtimeFolderOf and freshEnvironment supply a minimal
 * environment, whose XDG_RUNTIME_DIR is set only to a folder the user owns.
 */
#include "session/become_user.h"

#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

namespace velm::helper::session {

namespace {

// Compares as sets, so order and duplicates in either list do not matter; the copies are sorted
// here.
bool sameGroups(std::vector<gid_t> a, std::vector<gid_t> b) {
    std::sort(a.begin(), a.end());
    a.erase(std::unique(a.begin(), a.end()), a.end());
    std::sort(b.begin(), b.end());
    b.erase(std::unique(b.begin(), b.end()), b.end());
    return a == b;
}

}  // namespace

bool becomeUser(const Account& account) {
    // Groups and gid are changed while still privileged; after setresuid the process could no
    // longer change them.
    if (setgroups(account.groups.size(), account.groups.data()) != 0) return false;
    if (setresgid(account.gid, account.gid, account.gid) != 0) return false;
    if (setresuid(account.uid, account.uid, account.uid) != 0) return false;
    // Proof that it all took, and that there is no way back.
    uid_t r = 0, e = 0, s = 0;
    gid_t gr = 0, ge = 0, gs = 0;
    if (getresuid(&r, &e, &s) != 0 || r != account.uid || e != account.uid || s != account.uid) return false;
    if (getresgid(&gr, &ge, &gs) != 0 || gr != account.gid || ge != account.gid || gs != account.gid) return false;
    const int n = getgroups(0, nullptr);
    std::vector<gid_t> held(static_cast<std::size_t>(n > 0 ? n : 0));
    if (n < 0 || getgroups(n, held.data()) != n || !sameGroups(held, account.groups)) return false;
    // For any account but root, success requires both setuid(0) and seteuid(0) to fail.
    return account.uid == 0 || (setuid(0) != 0 && seteuid(0) != 0);
}

std::string runtimeFolderOf(uid_t uid) {
    const std::string dir = "/run/user/" + std::to_string(uid);
    struct stat st {};
    // lstat rejects a symbolic link. The folder must belong to the user and be writable by neither
    // group nor others; otherwise empty is returned.
    if (lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != uid || (st.st_mode & 022) != 0)
        return {};
    return dir;
}

std::vector<std::string> freshEnvironment(const Account& account, const Environment& chosen) {
    Environment env;
    if (!account.home.empty()) env["HOME"] = account.home;
    if (!account.name.empty()) env["USER"] = env["LOGNAME"] = account.name;
    env["PATH"] = "/usr/local/bin:/usr/bin:/bin";
    if (std::string runtime = runtimeFolderOf(account.uid); !runtime.empty()) env["XDG_RUNTIME_DIR"] = runtime;
    for (const auto& [name, value] : chosen) {
        // An empty chosen value removes the variable, even one set above, such as PATH.
        if (value.empty()) env.erase(name);
        else env[name] = value;
    }
    std::vector<std::string> entries;
    for (const auto& [name, value] : env) entries.push_back(name + "=" + value);
    return entries;
}

}  // namespace velm::helper::session
