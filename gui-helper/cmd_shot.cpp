// shot: the screen to a PNG file, by the screencapture program.
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "commands.h"

extern char** environ;

namespace velm::helper {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr std::string_view LAUNCH_FAILED = "shot: cannot launch screencapture: ";
// Wait status of a child whose end could not be observed.
constexpr int STATUS_UNKNOWN = -1;

// The child's wait status once it has ended by `deadline`, else nothing.
// Waits on a pidfd; where the kernel has none, looks again every few ms.
std::optional<int> waitUntil(pid_t pid, int pidfd, Clock::time_point deadline) {
    for (;;) {
        int status = 0;
        const pid_t got = waitpid(pid, &status, WNOHANG);
        if (got == pid) return status;
        if (got < 0 && errno != EINTR) return STATUS_UNKNOWN;
        const auto left = deadline - Clock::now();
        if (left <= Clock::duration::zero()) return std::nullopt;
        if (pidfd >= 0) {
            pollfd pfd{pidfd, POLLIN, 0};
            const auto ms = std::chrono::ceil<milliseconds>(left).count();
            poll(&pfd, 1, static_cast<int>(ms));
        } else {
            std::this_thread::sleep_for(std::min<Clock::duration>(left, milliseconds(5)));
        }
    }
}

// Waits at most settings.limit, then asks the child to end and, after the
// grace time, kills it; the child is always reaped.
int waitBounded(pid_t pid, const ShotSettings& settings) {
    const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    auto status = waitUntil(pid, pidfd, Clock::now() + settings.limit);
    if (!status) {
        kill(pid, SIGTERM);
        status = waitUntil(pid, pidfd, Clock::now() + settings.grace);
    }
    if (!status) {
        kill(pid, SIGKILL);
        int killed = 0;
        while (waitpid(pid, &killed, 0) < 0 && errno == EINTR) {
        }
        status = killed;
    }
    if (pidfd >= 0) close(pidfd);
    return *status;
}

// The number a failure line reports: the exit code, or for a child ended by
// a signal the signal's number (SIGTERM after the time limit reads 15).
int reportedStatus(int waitStatus) {
    if (waitStatus == STATUS_UNKNOWN) return -1;
    if (WIFEXITED(waitStatus)) return WEXITSTATUS(waitStatus);
    if (WIFSIGNALED(waitStatus)) return WTERMSIG(waitStatus);
    return -1;
}

}  // namespace

void runShot(const Args& rest, const ShotSettings& settings) {
    if (rest.empty()) die("shot: missing output path");
    const std::string& path = rest[0];
    // The child would see the path cut at the NUL and write another file.
    if (path.find('\0') != std::string::npos)
        die(std::string(LAUNCH_FAILED) + "the output path contains a NUL character");
    if (settings.beforeLaunch) settings.beforeLaunch();

    const std::string x = "-x", t = "-t", png = "png";
    char* const argv[] = {const_cast<char*>(settings.program.c_str()), const_cast<char*>(x.c_str()),
                          const_cast<char*>(t.c_str()), const_cast<char*>(png.c_str()),
                          const_cast<char*>(path.c_str()), nullptr};

    // An inherited "ignore SIGCHLD" would reap the child unseen and hide its status.
    signal(SIGCHLD, SIG_DFL);
    // The helper ignores SIGPIPE for itself; the child starts with the default.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);

    pid_t pid = 0;
    const int err = posix_spawn(&pid, settings.program.c_str(), nullptr, &attr, argv, environ);
    posix_spawnattr_destroy(&attr);
    if (err != 0) die(std::string(LAUNCH_FAILED) + std::strerror(err));

    const int status = reportedStatus(waitBounded(pid, settings));
    if (status != 0)
        die("shot: screencapture exited " + std::to_string(status) +
            " (Screen Recording permission not granted?)");
    note("shot ok: " + path);
}

void cmdShot(const Args& rest) { runShot(rest, ShotSettings{}); }

}  // namespace velm::helper
