#include "processes.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <map>
#include <string_view>

#include "unique_fd.h"

namespace velm::session {

namespace {

constexpr std::array<std::string_view, 8> KEPT = {
    "DISPLAY",         "XAUTHORITY",          "WAYLAND_DISPLAY",     "XDG_RUNTIME_DIR",
    "XDG_SESSION_ID",  "DBUS_SESSION_BUS_ADDRESS", "XDG_CURRENT_DESKTOP", "XDG_SESSION_DESKTOP"};

// An environment block larger than this is not a desktop process's.
constexpr size_t ENVIRON_LIMIT = 1 << 20;

bool readAll(int dirFd, const char* name, std::string& out) {
    const UniqueFd fd(openat(dirFd, name, O_RDONLY | O_CLOEXEC));
    if (!fd) return false;
    out.clear();
    char buf[16384];
    for (;;) {
        const ssize_t n = read(fd.get(), buf, sizeof buf);
        if (n <= 0 || out.size() + static_cast<size_t>(n) > ENVIRON_LIMIT) break;
        out.append(buf, static_cast<size_t>(n));
    }
    return true;
}

Environment keptVariables(std::string_view block) {
    Environment env;
    while (!block.empty()) {
        const size_t end = std::min(block.find('\0'), block.size());
        const std::string_view entry = block.substr(0, end);
        const size_t eq = entry.find('=');
        if (eq != std::string_view::npos) {
            const std::string_view name = entry.substr(0, eq);
            if (std::find(KEPT.begin(), KEPT.end(), name) != KEPT.end())
                env.emplace(std::string(name), std::string(entry.substr(eq + 1)));
        }
        block.remove_prefix(std::min(end + 1, block.size()));
    }
    return env;
}

}  // namespace

std::vector<ProcessEnv> processEnvironments(const std::function<bool(uid_t)>& keepUid) {
    std::vector<ProcessEnv> found;
    DIR* proc = opendir("/proc");
    if (!proc) return found;
    std::string block;
    while (const dirent* entry = readdir(proc)) {
        char* end = nullptr;
        const long pid = std::strtol(entry->d_name, &end, 10);
        if (*end != '\0' || pid <= 0) continue;
        // The directory's owner is the process's effective user.
        struct stat st {};
        if (fstatat(dirfd(proc), entry->d_name, &st, 0) != 0 || !keepUid(st.st_uid)) continue;
        const UniqueFd pidFd(openat(dirfd(proc), entry->d_name, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!pidFd || !readAll(pidFd.get(), "environ", block) || block.empty()) continue;
        found.push_back({static_cast<pid_t>(pid), st.st_uid, st.st_gid, keptVariables(block)});
    }
    closedir(proc);
    std::sort(found.begin(), found.end(), [](const ProcessEnv& a, const ProcessEnv& b) { return a.pid < b.pid; });
    return found;
}

std::string mostNamed(const std::vector<ProcessEnv>& procs, const std::string& name) {
    std::map<std::string, int> counts;
    std::string best;
    int bestCount = 0;
    for (const ProcessEnv& p : procs) {
        const auto it = p.env.find(name);
        if (it == p.env.end() || it->second.empty()) continue;
        const int n = ++counts[it->second];
        if (n > bestCount) {
            best = it->second;
            bestCount = n;
        }
    }
    return best;
}

bool isRealUser(uid_t uid) { return uid >= 1000 && uid < 60000; }

}  // namespace velm::session
