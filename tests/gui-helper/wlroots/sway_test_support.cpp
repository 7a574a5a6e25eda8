/*
 * Helpers for the sway tests. They read a probe window's log file and poll it until a wanted line
 * turns up. They run velm-gui-helper, or any program on PATH, under the compositor's client
 * environment through runCaptured. They set and read selections with wl-copy and wl-paste through
 * runClient, so both share its ten-second timeout. They scan /proc for keeper processes whose
 * environment names this compositor's runtime folder.
 */
#include "sway_test_support.h"

#include <dirent.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "keeper.h"

namespace velm::test {

// Rereads the whole file on each call; a file that cannot be opened gives an empty list because
// the first getline fails at once.
std::vector<std::string> logLines(const std::string& path) {
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// The log is searched before the deadline is tested, so even a zero limit looks once; after that
// it rereads every 10 ms.
bool waitForLine(const std::string& path, const std::string& line, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        for (const auto& l : logLines(path))
            if (l == line) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

Captured runHelper(const HeadlessCompositor& compositor, const std::vector<std::string>& args) {
    Launch launch;
    launch.argv = {binDir() + "/velm-gui-helper"};
    launch.argv.insert(launch.argv.end(), args.begin(), args.end());
    launch.env = compositor.clientEnv();
    return runCaptured(launch);
}

Captured runClient(const HeadlessCompositor& compositor, const std::vector<std::string>& argv) {
    Launch launch;
    // Through sh, which finds the program on PATH; runCaptured takes a path.
    launch.argv = {"/bin/sh", "-c", "exec \"$@\"", "sh"};
    launch.argv.insert(launch.argv.end(), argv.begin(), argv.end());
    launch.env = compositor.clientEnv();
    launch.timeout = std::chrono::seconds(10);
    return runCaptured(launch);
}

void customerCopies(const HeadlessCompositor& compositor, const std::string& text, bool primary) {
    // wl-copy leaves a server behind; it must not hold our pipes open.
    const std::string quiet = "exec wl-copy " + std::string(primary ? "-p " : "") + "-- \"$1\" >/dev/null 2>&1";
    // The text reaches wl-copy as sh's $1, so spaces, quotes or a leading dash in it pass through
    // unchanged; the outer sh from runClient finds this inner sh on PATH.
    runClient(compositor, {"sh", "-c", quiet, "sh", text});
}

std::string pasted(const HeadlessCompositor& compositor, bool primary) {
    std::vector<std::string> argv = {"wl-paste", "-n"};
    // With -n wl-paste adds no newline of its own, so `out` is the selection as it stands.
    if (primary) argv.push_back("-p");
    return runClient(compositor, argv).out;
}

// A process counts only if its comm equals KEEPER_NAME and one of its NUL-separated environ
// entries is exactly XDG_RUNTIME_DIR= followed by this compositor's runtime dir, which leaves out
// the keepers of other compositors. Non-numeric /proc entries give atoi 0 and are skipped. A
// process whose comm cannot be read gives an empty comm and is skipped too.
std::vector<int> keepersOf(const HeadlessCompositor& compositor) {
    std::vector<int> found;
    const std::string mark = "XDG_RUNTIME_DIR=" + compositor.runtimeDir();
    DIR* proc = opendir("/proc");
    if (!proc) return found;
    while (const dirent* e = readdir(proc)) {
        const int pid = std::atoi(e->d_name);
        if (pid <= 0) continue;
        std::string comm;
        std::getline(std::ifstream("/proc/" + std::to_string(pid) + "/comm"), comm);
        if (comm != wayland::KEEPER_NAME) continue;
        std::stringstream env;
        env << std::ifstream("/proc/" + std::to_string(pid) + "/environ").rdbuf();
        std::string entry;
        while (std::getline(env, entry, '\0'))
            if (entry == mark) found.push_back(pid);
    }
    closedir(proc);
    return found;
}

}  // namespace velm::test
