/*
 * Looks up an account's ids, home and supplementary groups, recovers the account that called sudo
 * from the variables sudo sets, and lets FilesAs make file access go through another account's ids
 * for as long as the object lives. sudoCaller answers only when the effective uid is root and the
 * caller is not root. FilesAs switches the filesystem uid, the filesystem gid and the group list
 * in its constructor and sets them back in its destructor, so it belongs in a scope around the
 * file operations it covers.
 */
#include "common/account.h"

#include <grp.h>
#include <pwd.h>
#include <sys/fsuid.h>
#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <cstring>

namespace velm {

namespace {

// The first call, with no buffer, only learns the group count. The second fills a vector of that
// size. If either call fails, the list falls back to the primary gid alone.
std::vector<gid_t> groupsOf(const char* name, gid_t gid) {
    int count = 0;
    getgrouplist(name, gid, nullptr, &count);
    std::vector<gid_t> groups(static_cast<std::size_t>(count > 0 ? count : 1));
    if (getgrouplist(name, gid, groups.data(), &count) < 0 || count <= 0) return {gid};
    groups.resize(static_cast<std::size_t>(count));
    return groups;
}

// A variable that holds nothing but a decimal id.
std::optional<unsigned> idIn(const char* variable) {
    const char* text = std::getenv(variable);
    if (!text || !*text) return std::nullopt;
    unsigned id = 0;
    const char* end = text + std::strlen(text);
    const auto [at, error] = std::from_chars(text, end, id);
    // Rejects text after the digits and rejects the all-ones id, which FilesAs passes to setfsuid
    // and setfsgid as a query. "1000x" and "4294967295" both give nothing.
    if (error != std::errc() || at != end || id == static_cast<unsigned>(-1)) return std::nullopt;
    return id;
}

}  // namespace

Account lookUpAccount(uid_t uid) {
    Account a;
    a.uid = uid;
    const passwd* pw = getpwuid(uid);
    // With no passwd entry, the gid falls back to the uid's number, and the group list becomes
    // just that gid.
    a.gid = pw ? pw->pw_gid : static_cast<gid_t>(uid);
    if (pw && pw->pw_name) a.name = pw->pw_name;
    if (pw && pw->pw_dir) a.home = pw->pw_dir;
    a.groups = a.name.empty() ? std::vector<gid_t>{a.gid} : groupsOf(a.name.c_str(), a.gid);
    return a;
}

std::optional<Account> sudoCaller() {
    if (geteuid() != 0) return std::nullopt;
    const auto uid = idIn("SUDO_UID");
    // A SUDO_UID of 0 means root called sudo, so there is no other account to act as.
    if (!uid || *uid == 0) return std::nullopt;
    Account a = lookUpAccount(static_cast<uid_t>(*uid));
    // A SUDO_GID that differs from the passwd gid replaces the primary group, and the group list
    // is computed again around it.
    if (const auto gid = idIn("SUDO_GID"); gid && static_cast<gid_t>(*gid) != a.gid) {
        a.gid = static_cast<gid_t>(*gid);
        a.groups = a.name.empty() ? std::vector<gid_t>{a.gid} : groupsOf(a.name.c_str(), a.gid);
    }
    return a;
}

FilesAs::FilesAs(const std::optional<Account>& who) {
    // Does nothing unless running as root for a non-root account. switched_ stays false in that
    // case, so the destructor does nothing either.
    if (!who || geteuid() != 0 || who->uid == 0) return;
    const int n = getgroups(0, nullptr);
    savedGroups_.resize(static_cast<std::size_t>(n > 0 ? n : 0));
    if (n < 0 || getgroups(n, savedGroups_.data()) != n) {
        ok_ = false;
        return;
    }
    // Set before the switch begins, so the destructor restores root even if only part of the
    // switch took effect.
    switched_ = true;
    // setfsuid answers with the previous id whatever happened: asking again tells.
    ok_ = setgroups(who->groups.size(), who->groups.data()) == 0;
    // The groups and the filesystem gid change while the filesystem uid is still root.
    setfsgid(who->gid);
    setfsuid(who->uid);
    ok_ = ok_ && static_cast<gid_t>(setfsgid(static_cast<gid_t>(-1))) == who->gid &&
          static_cast<uid_t>(setfsuid(static_cast<uid_t>(-1))) == who->uid;
}

FilesAs::~FilesAs() {
    if (!switched_) return;
    // The constructor switches only when the effective uid is 0, so 0 is the value to restore.
    setfsuid(0);
    setfsgid(0);
    setgroups(savedGroups_.size(), savedGroups_.data());
}

}  // namespace velm
