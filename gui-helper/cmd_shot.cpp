// shot: the screen to a PNG file, by the screencapture program.
#include <fcntl.h>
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
constexpr std::string_view CHILD_PREFIX = "screencapture: ";
// Wait status of a child whose end could not be observed.
constexpr int STATUS_UNKNOWN = -1;

// The end of what the child writes to standard error: enough for its last
// line, never more, however much it writes.
constexpr std::size_t ERR_KEPT = 4096;

// Takes what is waiting on the child's standard error (non-blocking), keeping
// the last ERR_KEPT bytes; at its end `fd` becomes -1, which poll passes over.
void drain(int& fd, std::string& tail) {
    char buf[4096];
    while (fd >= 0) {
        const ssize_t got = read(fd, buf, sizeof buf);
        if (got < 0 && errno == EINTR) continue;
        if (got == 0) fd = -1;
        if (got <= 0) return;
        tail.append(buf, static_cast<std::size_t>(got));
        if (tail.size() > ERR_KEPT) tail.erase(0, tail.size() - ERR_KEPT);
    }
}

// The child's wait status once it has ended by `deadline`, else nothing;
// meanwhile its standard error goes into `errTail`. Waits on a pidfd; where
// the kernel has none, looks again every few ms.
std::optional<int> waitUntil(pid_t pid, int pidfd, int& errFd, std::string& errTail, Clock::time_point deadline) {
    for (;;) {
        drain(errFd, errTail);
        int status = 0;
        const pid_t got = waitpid(pid, &status, WNOHANG);
        if (got == pid) {
            drain(errFd, errTail);
            return status;
        }
        if (got < 0 && errno != EINTR) return STATUS_UNKNOWN;
        const auto left = deadline - Clock::now();
        if (left <= Clock::duration::zero()) return std::nullopt;
        const auto ms = static_cast<int>(
            std::chrono::ceil<milliseconds>(pidfd >= 0 ? left : std::min<Clock::duration>(left, milliseconds(5)))
                .count());
        pollfd pfds[] = {{errFd, POLLIN, 0}, {pidfd, POLLIN, 0}};
        poll(pfds, pidfd >= 0 ? 2 : 1, ms);
    }
}

// Waits at most settings.limit, then asks the child to end and, after the
// grace time, kills it; the child is always reaped.
int waitBounded(pid_t pid, int& errFd, std::string& errTail, const ShotSettings& settings) {
    const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    auto status = waitUntil(pid, pidfd, errFd, errTail, Clock::now() + settings.limit);
    if (!status) {
        kill(pid, SIGTERM);
        status = waitUntil(pid, pidfd, errFd, errTail, Clock::now() + settings.grace);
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

// Why the capture failed, in the child's own words: its last line, without
// its name in front; a child that said nothing gets the usual suspect.
std::string failureReason(std::string_view err) {
    while (!err.empty() && (err.back() == '\n' || err.back() == '\r')) err.remove_suffix(1);
    if (const auto lf = err.find_last_of('\n'); lf != std::string_view::npos) err.remove_prefix(lf + 1);
    if (err.starts_with(CHILD_PREFIX)) err.remove_prefix(CHILD_PREFIX.size());
    return err.empty() ? "Screen Recording permission not granted?" : std::string(err);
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

    // Its standard error is ours to read: the reason goes into our one line.
    int errPipe[2];
    if (pipe2(errPipe, O_CLOEXEC) != 0) die(std::string(LAUNCH_FAILED) + std::strerror(errno));
    fcntl(errPipe[0], F_SETFL, O_NONBLOCK);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, errPipe[1], STDERR_FILENO);

    pid_t pid = 0;
    const int err = posix_spawn(&pid, settings.program.c_str(), &actions, &attr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    close(errPipe[1]);
    if (err != 0) die(std::string(LAUNCH_FAILED) + std::strerror(err));

    std::string errTail;
    int errFd = errPipe[0];
    const int status = reportedStatus(waitBounded(pid, errFd, errTail, settings));
    close(errPipe[0]);
    if (status != 0) die("shot: screencapture exited " + std::to_string(status) + " (" + failureReason(errTail) + ")");
    note("shot ok: " + path);
}

void cmdShot(const Args& rest) { runShot(rest, ShotSettings{}); }

}  // namespace velm::helper
