#include "common/detached.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "common/unique_fd.h"

namespace velm {

namespace {

// Descriptor number the ready report goes through inside the new process.
constexpr int READY_FD = 3;

void writeByte(int fd, char byte) {
    ssize_t put;
    do put = ::write(fd, &byte, 1);
    while (put < 0 && errno == EINTR);
}

// The new process itself; never returns.
[[noreturn]] void runDetached(int ready, const std::function<void(const std::function<void(bool)>&)>& body) {
    // Nothing of the caller's may stay open here: not its connections, and not
    // its standard streams, which someone may be reading to their end.
    if (ready != READY_FD) {
        ::dup2(ready, READY_FD);
        ::close(ready);
        ready = READY_FD;
    }
    ::close_range(READY_FD + 1, ~0U, 0);
    const int devnull = ::open("/dev/null", O_RDWR);
    if (devnull >= 0) {
        ::dup2(devnull, STDIN_FILENO);
        ::dup2(devnull, STDOUT_FILENO);
        ::dup2(devnull, STDERR_FILENO);
        if (devnull > READY_FD) ::close(devnull);
    }
    ::signal(SIGPIPE, SIG_IGN);
    ::signal(SIGHUP, SIG_IGN);
    // The caller may have deferred these for itself; the new process ends on them.
    ::signal(SIGTERM, SIG_DFL);
    ::signal(SIGINT, SIG_DFL);
    // Nor may a signal the caller held back stay blocked here.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    if (::chdir("/") != 0) ::_exit(1);

    bool told = false;
    body([&](bool ok) {
        if (told) return;
        told = true;
        writeByte(ready, ok ? '1' : '0');
        ::close(ready);
    });
    if (!told) writeByte(ready, '0');
    ::_exit(0);
}

}  // namespace

bool startDetached(const std::function<void(const std::function<void(bool)>& ready)>& body,
                   std::chrono::milliseconds startLimit) {
    using Clock = std::chrono::steady_clock;
    Pipe report = makePipe();
    if (!report.read) return false;
    const pid_t child = ::fork();
    if (child < 0) return false;
    if (child == 0) {
        // Double fork: the new process is orphaned at once and adopted, so it
        // never becomes a zombie of ours; setsid detaches it from the terminal.
        ::close(report.read.get());
        ::setsid();
        const pid_t detached = ::fork();
        if (detached == 0) runDetached(report.write.get(), body);
        ::_exit(detached < 0 ? 1 : 0);
    }
    report.write.reset();
    while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
    }

    char result = '0';
    const auto deadline = Clock::now() + startLimit;
    for (;;) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) break;
        pollfd pfd{report.read.get(), POLLIN, 0};
        const int n = ::poll(&pfd, 1, static_cast<int>(left));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        const ssize_t got = ::read(report.read.get(), &result, 1);
        if (got < 0 && errno == EINTR) continue;
        break;
    }
    return result == '1';
}

}  // namespace velm
