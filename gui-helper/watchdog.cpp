#include "watchdog.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstring>

#include "commands.h"
#include "time_limits.h"

namespace velm::helper {

namespace {

// Filled before the timer starts; the handler may only read it.
char LINE[512];
std::size_t LINE_LENGTH = 0;
// Standard error as it was when armed: a call may point fd 2 elsewhere meanwhile.
int LINE_FD = -1;
volatile std::sig_atomic_t HOLDING = 0;
volatile std::sig_atomic_t ASKED = 0;

void setTimer(std::chrono::microseconds limit) {
    itimerval timer{};
    timer.it_value.tv_sec = static_cast<time_t>(limit.count() / 1'000'000);
    timer.it_value.tv_usec = static_cast<suseconds_t>(limit.count() % 1'000'000);
    setitimer(ITIMER_REAL, &timer, nullptr);
}

void onAlarm(int) {
    if (HOLDING && !ASKED) {
        // The command gives back what it holds on its way out; this is its time to.
        ASKED = 1;
        STOP_SIGNAL = SIGALRM;
        setTimer(STOP_GRACE);
        return;
    }
    std::size_t done = 0;
    while (done < LINE_LENGTH) {
        const ssize_t put = write(LINE_FD, LINE + done, LINE_LENGTH - done);
        if (put <= 0) break;
        done += static_cast<std::size_t>(put);
    }
    _exit(1);
}

}  // namespace

void armWatchdog(std::chrono::milliseconds limit, std::string_view line) {
    setTimer(std::chrono::microseconds::zero());
    LINE_LENGTH = std::min(line.size(), sizeof LINE - 1);
    std::memcpy(LINE, line.data(), LINE_LENGTH);
    LINE[LINE_LENGTH++] = '\n';
    if (LINE_FD < 0) LINE_FD = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
    if (LINE_FD < 0) LINE_FD = STDERR_FILENO;
    struct sigaction action {};
    action.sa_handler = onAlarm;
    sigemptyset(&action.sa_mask);
    sigaction(SIGALRM, &action, nullptr);
    // A zero timer would mean no timer at all.
    setTimer(std::max<std::chrono::microseconds>(limit, std::chrono::microseconds(1)));
}

void disarmWatchdog() { setTimer(std::chrono::microseconds::zero()); }

void holdingDesktop() { HOLDING = 1; }

std::string_view watchdogLine() { return std::string_view(LINE, LINE_LENGTH ? LINE_LENGTH - 1 : 0); }

}  // namespace velm::helper
