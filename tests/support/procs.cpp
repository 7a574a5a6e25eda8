/*
 * Reads /proc to list processes and read each one's state, parent, name, environment, owner,
 * command line and working folder, and to end a set of them. allProcesses lists the numeric /proc
 * entries, and the other lookups read files of a single process, which may end between the listing
 * and the read. processesUsing joins the environment and the cwd link to find what still uses a
 * test folder, and endProcesses escalates from SIGTERM to SIGKILL while reaping its own children.
 */
#include "procs.h"

#include <dirent.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>

#include "files.h"
#include "wait.h"

namespace velm::test {

namespace {

std::vector<pid_t> allProcesses() {
    std::vector<pid_t> pids;
    DIR* proc = opendir("/proc");
    if (!proc) return pids;
    while (const dirent* entry = readdir(proc)) {
        // atoi gives 0 for names such as "self" or "sys", so only process folders are kept.
        const pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
        if (pid > 0) pids.push_back(pid);
    }
    closedir(proc);
    return pids;
}

std::string procFile(pid_t pid, const char* name) { return "/proc/" + std::to_string(pid) + "/" + name; }

// Its state and parent from /proc/PID/stat; the name may hold spaces and parentheses.
bool stateOf(pid_t pid, char& state, pid_t& parent) {
    const std::string line = readFile(procFile(pid, "stat"));
    // The name inside the parentheses may itself hold ')', but the last one closes it; state and
    // parent pid follow.
    const auto close = line.rfind(')');
    if (close == std::string::npos) return false;
    std::istringstream rest(line.substr(close + 1));
    return static_cast<bool>(rest >> state >> parent);
}

bool within(const std::string& path, const std::string& folder) {
    // The folder itself or a path below it, never a sibling sharing the prefix: "/tmp/a2" is not
    // within "/tmp/a".
    return path == folder || (path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 &&
                              path[folder.size()] == '/');
}

bool gone(pid_t pid) {
    char state = 0;
    pid_t parent = 0;
    // An unreadable stat counts as gone, as do the zombie 'Z' and dead 'X' states.
    return !stateOf(pid, state, parent) || state == 'Z' || state == 'X';
}

}  // namespace

std::vector<pid_t> childrenOf(pid_t parent) {
    std::vector<pid_t> children;
    for (const pid_t pid : allProcesses()) {
        char state = 0;
        pid_t ppid = 0;
        if (stateOf(pid, state, ppid) && ppid == parent) children.push_back(pid);
    }
    return children;
}

std::string processName(pid_t pid) {
    std::string name = readFile(procFile(pid, "comm"));
    if (!name.empty() && name.back() == '\n') name.pop_back();
    return name;
}

std::optional<std::string> environmentOf(pid_t pid, const std::string& name) {
    const std::string environ = readFile(procFile(pid, "environ"));
    const std::string prefix = name + "=";
    for (std::size_t at = 0; at < environ.size();) {
        // A last entry without a trailing NUL makes find return npos; min clamps it to the end.
        const std::size_t end = std::min(environ.find('\0', at), environ.size());
        // The prefix includes '=', so asking for HOME does not match HOMEDIR=x.
        if (environ.compare(at, prefix.size(), prefix) == 0) return environ.substr(at + prefix.size(), end - at - prefix.size());
        at = end + 1;
    }
    return std::nullopt;
}

std::vector<pid_t> processesUsing(const std::string& folder) {
    std::vector<pid_t> found;
    const pid_t self = getpid();
    for (const pid_t pid : allProcesses()) {
        // The test process is skipped, since its own working folder may lie in the folder it is
        // checking.
        if (pid == self) continue;
        const auto runtime = environmentOf(pid, "XDG_RUNTIME_DIR");
        char cwd[4096];
        // readlink does not terminate the text; n gives its length, and a failed read leaves
        // working empty, so then only the runtime folder can match.
        const ssize_t n = readlink(procFile(pid, "cwd").c_str(), cwd, sizeof cwd - 1);
        const std::string working = n > 0 ? std::string(cwd, static_cast<std::size_t>(n)) : std::string();
        if ((runtime && within(*runtime, folder)) || within(working, folder)) found.push_back(pid);
    }
    return found;
}

void endProcesses(const std::vector<pid_t>& pids) {
    if (pids.empty()) return;
    const auto reap = [&] {
        // Reaping clears zombies that are this process's children; for any other pid waitpid
        // fails, and gone() counts its zombie state as ended.
        for (const pid_t pid : pids) waitpid(pid, nullptr, WNOHANG);
    };
    for (const pid_t pid : pids) kill(pid, SIGTERM);
    const auto allGone = [&] {
        reap();
        for (const pid_t pid : pids)
            if (!gone(pid)) return false;
        return true;
    };
    // When all are gone within the two seconds, no SIGKILL is sent.
    if (eventually(allGone, std::chrono::seconds(2))) return;
    for (const pid_t pid : pids)
        if (!gone(pid)) kill(pid, SIGKILL);
    eventually(allGone, std::chrono::seconds(2));
}

std::string describeProcess(pid_t pid) {
    struct stat info {};
    std::string user = "?";
    // The owner of /proc/PID is the process's user; without an account entry the numeric uid is
    // shown.
    if (stat(("/proc/" + std::to_string(pid)).c_str(), &info) == 0) {
        const passwd* account = getpwuid(info.st_uid);
        user = account ? account->pw_name : std::to_string(info.st_uid);
    }
    std::string command = readFile(procFile(pid, "cmdline"));
    // cmdline separates arguments with NUL bytes, which become spaces for the message.
    for (char& c : command)
        if (c == '\0') c = ' ';
    return std::to_string(pid) + " " + user + " " + processName(pid) + ": " + command;
}

}  // namespace velm::test
