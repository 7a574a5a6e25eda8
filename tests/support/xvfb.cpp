/*
 * Starts Xvfb in its own process group and learns its display number through -displayfd. The
 * parent keeps the pipe's read end and passes the child a duplicate of the write end without
 * CLOEXEC. Xvfb writes the number and a newline to it. The constructor reads until that newline,
 * end of file or the deadline, and calls stop() when no display was learned. stop() is shared with
 * the destructor and resets pid_, so repeated calls do nothing.
 */
#include "xvfb.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <thread>
#include <vector>

namespace velm::test {

namespace {

// Non-blocking polls every 5 ms; true once reaped or when there is no such child (ECHILD).
bool reapWithin(pid_t pid, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        int status = 0;
        pid_t got = waitpid(pid, &status, WNOHANG);
        if (got == pid || (got < 0 && errno == ECHILD)) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

}  // namespace

Xvfb::Xvfb(int width, int height, int depth, const std::vector<std::string>& extra,
           std::chrono::milliseconds startLimit, const std::vector<std::string>& view)
    : width_(width), height_(height) {
    int fds[2];
    // O_CLOEXEC keeps both ends out of Xvfb; only the child's duplicate of the write end survives
    // the exec.
    if (pipe2(fds, O_CLOEXEC) != 0) {
        error_ = "pipe failed";
        return;
    }
    // For example, 320, 200, 24 gives "320x200x24".
    const std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x" + std::to_string(depth);
    pid_ = fork();
    if (pid_ < 0) {
        close(fds[0]);
        close(fds[1]);
        error_ = "fork failed";
        return;
    }
    if (pid_ == 0) {
        setpgid(0, 0);
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        // The write end must survive exec: a duplicate carries no CLOEXEC.
        int keep = dup(fds[1]);
        // Opened read-write so that one descriptor serves as stdin, stdout and stderr.
        int devnull = open("/dev/null", O_RDWR);
        if (devnull >= 0) {
            dup2(devnull, 0);
            dup2(devnull, 1);
            dup2(devnull, 2);
        }
        std::string fdText = std::to_string(keep);
        // Every c_str pointer here (view, fdText, screen, extra) stays alive until the exec.
        // Without a view this gives: Xvfb -displayfd N -noreset -screen 0 640x480x24 -nolisten
        // tcp.
        std::vector<const char*> argv;
        for (const auto& word : view) argv.push_back(word.c_str());
        for (const char* word : {"Xvfb", "-displayfd"}) argv.push_back(word);
        for (const char* word : { fdText.c_str(), "-noreset", "-screen",
                                         "0",    screen.c_str(), "-nolisten",  "tcp"})
            argv.push_back(word);
        for (const auto& a : extra) argv.push_back(a.c_str());
        argv.push_back(nullptr);
        execvp(argv[0], const_cast<char* const*>(argv.data()));
        _exit(127);
    }
    // Once the parent's copy is closed, end of file on the read end means every child-side writer
    // is gone, either through a failed exec or Xvfb's exit.
    close(fds[1]);

    std::string number;
    const auto deadline = std::chrono::steady_clock::now() + startLimit;
    for (;;) {
        // The remaining time is recomputed on each pass, so retries after EINTR never wait past
        // the deadline.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            error_ = "Xvfb did not report a display in time";
            break;
        }
        pollfd pfd{fds[0], POLLIN, 0};
        int n = poll(&pfd, 1, static_cast<int>(left.count()));
        if (n < 0 && errno == EINTR) continue;
        // A poll timeout (n is 0) loops back, and the next pass reports the deadline.
        if (n <= 0) continue;
        char buf[32];
        ssize_t got = read(fds[0], buf, sizeof buf);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
            error_ = "Xvfb could not be started (is the xvfb package installed?)";
            break;
        }
        // The number may arrive in pieces, so bytes accumulate until a newline; for example "7\n"
        // becomes ":7".
        number.append(buf, static_cast<size_t>(got));
        if (number.find('\n') != std::string::npos) {
            number.erase(number.find('\n'));
            display_ = ":" + number;
            break;
        }
    }
    close(fds[0]);
    // This also reaps a child that already exited after a failed exec.
    if (display_.empty()) stop();
}

Xvfb::~Xvfb() { stop(); }

void Xvfb::stop() {
    if (pid_ <= 0) return;
    // The server runs in its own process group, with any helper it spawned.
    kill(-pid_, SIGTERM);
    // kill(-pid_) finds no group if the child has not yet run setpgid; the direct signal still
    // reaches it.
    kill(pid_, SIGTERM);
    if (!reapWithin(pid_, std::chrono::seconds(5))) {
        kill(-pid_, SIGKILL);
        kill(pid_, SIGKILL);
        reapWithin(pid_, std::chrono::seconds(5));
    }
    pid_ = -1;
}

}  // namespace velm::test
