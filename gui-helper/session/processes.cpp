/*
 * Collects the session variables of running processes from /proc. processEnvironments walks the
 * numbered folders, keeps processes whose status names one uid that `keepUid` accepts, and reads
 * only their environ, which sessionVariablesIn cuts down to the KEPT names. mostNamed then picks
 * the value most of those processes agree on.
 */
#include "session/processes.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdlib>
#include <map>

#include "common/read_file.h"
#include "common/unique_fd.h"

namespace velm::helper::session {

namespace {

// The only names sessionVariablesIn keeps; any other variable of a process is dropped.
constexpr std::array<std::string_view, 8> KEPT = {
    "DISPLAY",         "XAUTHORITY",          "WAYLAND_DISPLAY",     "XDG_RUNTIME_DIR",
    "XDG_SESSION_ID",  "DBUS_SESSION_BUS_ADDRESS", "XDG_CURRENT_DESKTOP", "XDG_SESSION_DESKTOP"};

// An environment block larger than this is not a desktop process's; what
// is past it is not read.
constexpr std::size_t ENVIRON_LIMIT = 1 << 20;
// A status file is a few KiB.
constexpr std::size_t STATUS_LIMIT = 64 * 1024;

// Reads relative to the descriptor of one process's folder, so status and environ come from the
// folder opened once.
std::optional<std::string> procFile(int pidDir, const char* name, std::size_t limit) {
    return readFile(name, {.limit = limit, .cutAtLimit = true, .dir = pidDir});
}

}  // namespace

Environment sessionVariablesIn(std::string_view block) {
    Environment env;
    while (!block.empty()) {
        // The last entry may lack its closing NUL; find then gives npos, and the minimum takes the
        // rest of the block as the entry.
        const size_t end = std::min(block.find('\0'), block.size());
        const std::string_view entry = block.substr(0, end);
        const size_t eq = entry.find('=');
        if (eq != std::string_view::npos) {
            const std::string_view name = entry.substr(0, eq);
            // Environment is a std::map and emplace leaves an existing key alone, so when a name
            // repeats in a block, its first value wins.
            if (std::find(KEPT.begin(), KEPT.end(), name) != KEPT.end())
                env.emplace(std::string(name), std::string(entry.substr(eq + 1)));
        }
        // Skips the entry and its NUL; at the end of the block this empties it without going past.
        block.remove_prefix(std::min(end + 1, block.size()));
    }
    return env;
}

std::optional<uid_t> soleUidIn(std::string_view status) {
    for (std::size_t at = 0; at < status.size();) {
        const std::size_t end = std::min(status.find('\n', at), status.size());
        std::string_view line = status.substr(at, end - at);
        at = end + 1;
        // Only the first Uid: line counts; the loop returns as soon as it has read it.
        if (!line.starts_with("Uid:")) continue;
        line.remove_prefix(4);
        std::optional<uid_t> sole;
        int count = 0;
        while (!line.empty()) {
            const auto start = line.find_first_not_of(" \t");
            if (start == std::string_view::npos) break;
            line.remove_prefix(start);
            unsigned long id = 0;
            const auto [next, error] = std::from_chars(line.data(), line.data() + line.size(), id);
            // A non-number, a value above (uid_t)-2, or any id differing from the first ends the
            // search: "Uid:\t1000\t1000\t0\t1000" gives nothing.
            if (error != std::errc() || id > static_cast<uid_t>(-2) || (sole && *sole != id)) return std::nullopt;
            sole = static_cast<uid_t>(id);
            ++count;
            line.remove_prefix(static_cast<std::size_t>(next - line.data()));
        }
        // Fewer or more than four ids, as in "Uid:\t1000\t1000", give nothing.
        return count == 4 ? sole : std::nullopt;
    }
    return std::nullopt;
}

std::vector<ProcessEnv> processEnvironments(const std::function<bool(uid_t)>& keepUid) {
    std::vector<ProcessEnv> found;
    DIR* proc = opendir("/proc");
    if (!proc) return found;
    while (const dirent* entry = readdir(proc)) {
        char* end = nullptr;
        const long pid = std::strtol(entry->d_name, &end, 10);
        // Skips ".", "..", "self" and any other name that is not wholly a positive number.
        if (*end != '\0' || pid <= 0) continue;
        const UniqueFd pidFd(openat(dirfd(proc), entry->d_name, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!pidFd) continue;
        const auto status = procFile(pidFd.get(), "status", STATUS_LIMIT);
        const auto uid = status ? soleUidIn(*status) : std::nullopt;
        // The uid is checked before environ is opened, so environments of users `keepUid` refuses
        // are never read.
        if (!uid || !keepUid(*uid)) continue;
        const auto block = procFile(pidFd.get(), "environ", ENVIRON_LIMIT);
        // Processes with no environment at all give nothing to count and are left out.
        if (!block || block->empty()) continue;
        found.push_back({static_cast<pid_t>(pid), *uid, sessionVariablesIn(*block)});
    }
    closedir(proc);
    // readdir gives no order of its own; sorting by pid makes the result and mostNamed's ties
    // repeatable.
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
        // Values A, B, B, A: B takes the lead at its second count, and A's second count only ties
        // it, so B is returned.
        const int n = ++counts[it->second];
        if (n > bestCount) {
            best = it->second;
            bestCount = n;
        }
    }
    return best;
}

bool isRealUser(uid_t uid) { return uid >= 1000 && uid < 60000; }

}  // namespace velm::helper::session
