// A user account as this machine's user database names it.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace velm {

struct Account {
    uid_t uid = 0;
    gid_t gid = 0;               // primary group
    std::vector<gid_t> groups;   // every group of the account, the primary one included
    std::string name;            // empty for a uid without a passwd entry
    std::string home;
};

// The account of `uid`. A uid without a passwd entry gets its own number as
// its one group and no name or home. Looked up by a process that is still
// root, before it forks: the user database may load modules and talk to
// services, which a child of a single-threaded fork should not.
Account lookUpAccount(uid_t uid);

// The user a process run under sudo works for (SUDO_UID, and SUDO_GID or the
// account's own group), when this process is root and sudo named someone
// other than root; nothing otherwise.
std::optional<Account> sudoCaller();

// While alive, this process opens and creates files with the rights of
// `who` (its file-system ids and groups); the process's own ids are
// unchanged, and they come back when it ends. For a root process only:
// anyone else is already acting as itself. The caller must be
// single-threaded.
class FilesAs {
public:
    explicit FilesAs(const std::optional<Account>& who);
    ~FilesAs();
    FilesAs(const FilesAs&) = delete;
    FilesAs& operator=(const FilesAs&) = delete;
    // False when the rights could not be taken: the caller must not go on.
    bool ok() const { return ok_; }

private:
    bool switched_ = false;
    bool ok_ = true;
    std::vector<gid_t> savedGroups_;
};

}  // namespace velm
