#include "session_user.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "user.h"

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
    if (const passwd* pw = getpwuid(uid)) return dropToUser(uid, pw->pw_gid, groupsOf(pw->pw_name, pw->pw_gid));
    // A user without an account entry: its own group only.
    const auto gid = static_cast<gid_t>(uid);
    return dropToUser(uid, gid, {gid});
}

}  // namespace velm::wayland
