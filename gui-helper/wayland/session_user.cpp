#include "session_user.h"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace velm::wayland {

std::optional<uid_t> userToBecome() {
    if (geteuid() != 0) return std::nullopt;
    const char* name = std::getenv("WAYLAND_DISPLAY");
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (!name || !*name) return std::nullopt;
    // The name is a path of its own when absolute, else a name in the runtime folder.
    std::string socket = name;
    if (socket.front() != '/') {
        if (!runtime || !*runtime) return std::nullopt;
        socket = std::string(runtime) + "/" + socket;
    }
    struct stat st {};
    if (stat(socket.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode) || st.st_uid == 0) return std::nullopt;
    return st.st_uid;
}

bool becomeUser(uid_t uid) {
    gid_t gid = static_cast<gid_t>(uid);
    std::vector<gid_t> groups;
    if (const passwd* pw = getpwuid(uid)) {
        gid = pw->pw_gid;
        int count = 0;
        getgrouplist(pw->pw_name, gid, nullptr, &count);
        groups.resize(static_cast<std::size_t>(count > 0 ? count : 1));
        if (getgrouplist(pw->pw_name, gid, groups.data(), &count) < 0) groups.assign(1, gid);
        groups.resize(static_cast<std::size_t>(count > 0 ? count : 1));
    } else {
        groups.assign(1, gid);  // a user without an account entry: its own group only
    }
    if (setgroups(groups.size(), groups.data()) != 0) return false;
    if (setresgid(gid, gid, gid) != 0) return false;
    if (setresuid(uid, uid, uid) != 0) return false;
    // Proof that there is no way back.
    return setuid(0) != 0 && geteuid() == uid;
}

}  // namespace velm::wayland
