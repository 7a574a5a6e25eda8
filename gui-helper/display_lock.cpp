#include "display_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "commands.h"
#include "common/unique_fd.h"

namespace velm::helper {

namespace {

constexpr std::size_t MAX_NAME = 64;
constexpr const char* PREFIX = "velm-gui-helper.";

// A folder of this process's user that nobody else may write to, opened
// without following a final symbolic link.
UniqueFd ownFolder(const std::string& path) {
    if (path.empty() || path[0] != '/') return {};
    UniqueFd fd(open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (!fd || fstat(fd.get(), &st) != 0 || st.st_uid != geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return {};
    return fd;
}

struct Folder {
    std::string path;
    UniqueFd fd;
    std::string prefix;  // of the file's name: hidden in the home folder
};

Folder lockFolder() {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    const char* home = std::getenv("HOME");
    for (const std::string& path : {std::string(runtime ? runtime : ""), "/run/user/" + std::to_string(geteuid())})
        if (UniqueFd fd = ownFolder(path)) return {path, std::move(fd), PREFIX};
    if (UniqueFd fd = ownFolder(home ? home : "")) return {home, std::move(fd), std::string(".") + PREFIX};
    return {};
}

// The display the same for every run on it, however it was named: the
// compositor socket's name, or the X display's number.
std::string displayKey() {
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    const char* x11 = std::getenv("DISPLAY");
    std::string name;
    if (wayland && *wayland) {
        const std::string path = wayland;
        name = "wayland-" + path.substr(path.rfind('/') + 1);
    } else if (x11 && *x11) {
        std::string display = x11;
        // ":0", ":0.0" and "unix:0" are one display.
        if (display.starts_with("unix:")) display.erase(0, 4);
        if (display.starts_with(':')) display = display.substr(0, display.find('.'));
        name = "x11-" + display;
    } else {
        name = "none";
    }
    for (char& ch : name) {
        const bool plain = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') ||
                           ch == '.' || ch == '-' || ch == ':';
        if (!plain) ch = '_';
    }
    if (name.size() > MAX_NAME) name.resize(MAX_NAME);
    return name;
}

// The lock file in `folder`, this user's own: one left by someone else (an
// older helper run as root) is replaced, which the folder's owner may do.
UniqueFd lockFile(const Folder& folder, const std::string& name) {
    for (int attempt = 0; attempt < 2; ++attempt) {
        UniqueFd fd(openat(folder.fd.get(), name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0600));
        struct stat st {};
        if (fd && fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid()) return fd;
        if (unlinkat(folder.fd.get(), name.c_str(), 0) != 0 && errno != ENOENT) break;
    }
    return {};
}

}  // namespace

bool lockDisplay() {
    // Once held, held for the rest of the process.
    static UniqueFd held;
    if (held) return true;
    const Folder folder = lockFolder();
    if (!folder.fd) return true;
    UniqueFd fd = lockFile(folder, folder.prefix + displayKey() + ".lock");
    if (!fd) return true;
    // A stop signal's handler does not restart the wait.
    while (flock(fd.get(), LOCK_EX) != 0) {
        if (errno != EINTR) return true;
        if (STOP_SIGNAL) return false;
    }
    held = std::move(fd);
    return true;
}

}  // namespace velm::helper
