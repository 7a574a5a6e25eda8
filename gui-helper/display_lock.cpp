#include "display_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <thread>

namespace velm::helper {

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto RETRY = std::chrono::milliseconds(5);
constexpr std::size_t MAX_NAME = 64;

bool isDirectory(const char* path) {
    struct stat st {};
    return path && path[0] == '/' && stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

std::string folder() {
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); isDirectory(runtime)) return runtime;
    const std::string user = "/run/user/" + std::to_string(geteuid());
    if (isDirectory(user.c_str())) return user;
    return "/tmp";
}

// The display's name as a file name: no slashes, nothing unusual, not too long.
std::string displayKey() {
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    const char* x11 = std::getenv("DISPLAY");
    std::string name = wayland && *wayland ? std::string("wayland-") + wayland
                       : x11 && *x11       ? std::string("x11-") + x11
                                           : std::string("none");
    for (char& ch : name) {
        const bool plain = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') ||
                           ch == '.' || ch == '-' || ch == ':';
        if (!plain) ch = '_';
    }
    if (name.size() > MAX_NAME) name.resize(MAX_NAME);
    return name;
}

}  // namespace

std::string displayLockPath() { return folder() + "/velm-gui-helper." + displayKey() + ".lock"; }

bool lockDisplay(std::chrono::milliseconds limit) {
    // Once held, held for the rest of the process.
    static bool held = false;
    if (held) return true;
    const std::string path = displayLockPath();
    // Another user's file in a shared folder can still be locked for reading.
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, 0600);
    if (fd < 0) fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY);
    if (fd < 0) return true;
    const auto deadline = Clock::now() + limit;
    for (;;) {
        if (flock(fd, LOCK_EX | LOCK_NB) == 0) return held = true;  // fd stays open until exit
        if (errno != EWOULDBLOCK && errno != EINTR) {
            close(fd);
            return true;
        }
        if (Clock::now() >= deadline) {
            close(fd);
            return false;
        }
        std::this_thread::sleep_for(RETRY);
    }
}

}  // namespace velm::helper
