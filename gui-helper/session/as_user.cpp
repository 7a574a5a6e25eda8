#include "as_user.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>

#include "output.h"

namespace velm::session {

namespace {

using Clock = std::chrono::steady_clock;

constexpr int STOP_SIGNALS[] = {SIGTERM, SIGINT, SIGHUP};

// The last stop signal this process got while relaying, for the child.
volatile std::sig_atomic_t PASS_ON = 0;

void onStopSignal(int signal) { PASS_ON = signal; }

// While alive, the stop signals are held back except inside the waits
// (ppoll), where their arrival is noted for the child; a signal the process
// inherited as ignored stays ignored.
class PassOnStopSignals {
public:
    PassOnStopSignals() {
        sigset_t stops;
        sigemptyset(&stops);
        for (std::size_t i = 0; i < std::size(STOP_SIGNALS); ++i) {
            sigaction(STOP_SIGNALS[i], nullptr, &old_[i]);
            if (old_[i].sa_handler == SIG_IGN) continue;
            struct sigaction action {};
            action.sa_handler = onStopSignal;
            sigemptyset(&action.sa_mask);
            sigaction(STOP_SIGNALS[i], &action, nullptr);
            sigaddset(&stops, STOP_SIGNALS[i]);
        }
        sigprocmask(SIG_BLOCK, &stops, &mask_);
        waitMask_ = mask_;
        for (const int signal : STOP_SIGNALS) sigdelset(&waitMask_, signal);
    }
    ~PassOnStopSignals() {
        for (std::size_t i = 0; i < std::size(STOP_SIGNALS); ++i) sigaction(STOP_SIGNALS[i], &old_[i], nullptr);
        sigprocmask(SIG_SETMASK, &mask_, nullptr);
    }
    PassOnStopSignals(const PassOnStopSignals&) = delete;
    PassOnStopSignals& operator=(const PassOnStopSignals&) = delete;

    // The mask to wait with: the stop signals let through.
    const sigset_t* waitMask() const { return &waitMask_; }

private:
    struct sigaction old_[std::size(STOP_SIGNALS)] {};
    sigset_t mask_{};
    sigset_t waitMask_{};
};

// Text no terminal takes for a command: every control character but the
// line feed, and the C1 controls in their UTF-8 form, become '?'. The
// helper's own lines carry none (they are escaped where they are made).
void harmless(char* text, std::size_t size) {
    for (std::size_t i = 0; i < size; ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if ((byte < 0x20 && byte != '\n') || byte == 0x7f) text[i] = '?';
        const auto next = i + 1 < size ? static_cast<unsigned char>(text[i + 1]) : 0;
        if (byte == 0xc2 && next >= 0x80 && next < 0xa0) text[i] = text[i + 1] = '?';
    }
    // A C1 control cut in two by the read.
    if (size > 0 && static_cast<unsigned char>(text[size - 1]) == 0xc2) text[size - 1] = '?';
}

// Copies what is readable on `from` to `to`, counting it against `left`;
// false once `from` is at its end. `lost` is set when a write fails or
// `left` runs out, `overflow` in the latter case.
bool copyAvailable(int from, int to, bool text, std::size_t& left, bool& lost, bool& overflow) {
    char buf[65536];
    const ssize_t got = read(from, buf, sizeof buf);
    if (got < 0) return errno == EINTR || errno == EAGAIN;
    if (got == 0) return false;
    const auto size = static_cast<std::size_t>(got);
    if (text) harmless(buf, size);
    if (size > left) {
        lost = overflow = true;
        return true;
    }
    left -= size;
    if (!lost && !writeAll(to, std::string_view(buf, size))) lost = true;
    return true;
}

}  // namespace

std::optional<CustomerChild> CustomerChild::start(const Customer& customer) {
    Pipe out = makePipe();
    Pipe err = makePipe();
    if (!out.read || !err.read) return std::nullopt;
    const pid_t parent = getpid();
    CustomerChild child;
    child.pid_ = fork();
    if (child.pid_ < 0) return std::nullopt;
    if (child.pid_ == 0) {
        const int in = open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (in < 0 || dup2(in, STDIN_FILENO) < 0 || dup2(out.write.get(), STDOUT_FILENO) < 0 ||
            dup2(err.write.get(), STDERR_FILENO) < 0)
            _exit(CANNOT_BECOME_CUSTOMER);
        // Nothing else of root's goes along.
        close_range(STDERR_FILENO + 1, ~0U, 0);
        if (!becomeCustomer(customer)) _exit(CANNOT_BECOME_CUSTOMER);
        // Set after the change of user, which clears it; a parent gone meanwhile is not waited for.
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (getppid() != parent) _exit(CANNOT_BECOME_CUSTOMER);
        return child;
    }
    child.out_ = std::move(out.read);
    child.err_ = std::move(err.read);
    return child;
}

CustomerChild::~CustomerChild() {
    // A child never relayed (the parent bailed out) is not left behind.
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
}

std::optional<ChildEnd> CustomerChild::relay(std::optional<Clock::time_point> deadline, OutputTo out) {
    const PassOnStopSignals passOn;
    std::size_t outLeft = out.limit, errLeft = SIZE_MAX;
    bool outLost = false, errLost = false, overflow = false;
    const UniqueFd pidfd(static_cast<int>(syscall(SYS_pidfd_open, pid_, 0)));
    bool outOpen = true, errOpen = true, ended = false, killed = false;
    while (!ended || outOpen || errOpen) {
        if (const int signal = PASS_ON) {
            PASS_ON = 0;
            kill(pid_, signal);
        }
        int wait = -1;
        if (deadline && !killed) {
            wait = static_cast<int>(std::clamp<long long>(
                std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count(), 0, 60'000));
            if (wait == 0) {
                kill(pid_, SIGKILL);
                killed = true;
                wait = -1;
            }
        }
        pollfd fds[3] = {{outOpen ? out_.get() : -1, POLLIN, 0},
                         {errOpen ? err_.get() : -1, POLLIN, 0},
                         {ended || !pidfd ? -1 : pidfd.get(), POLLIN, 0}};
        // A child that hands its pipes on to a process of its own is awaited no
        // longer than its own end.
        if (ended) wait = 0;
        timespec timeout{wait / 1000, (wait % 1000) * 1'000'000L};
        const int ready = ppoll(fds, 3, wait < 0 ? nullptr : &timeout, passOn.waitMask());
        if (ready < 0 && errno != EINTR) break;
        if (ready <= 0) {
            if (ended) break;
            continue;
        }
        if (fds[0].revents) outOpen = copyAvailable(out_.get(), out.fd, out.text, outLeft, outLost, overflow);
        if (fds[1].revents) errOpen = copyAvailable(err_.get(), STDERR_FILENO, true, errLeft, errLost, overflow);
        // A child that writes more than it may is not waited for.
        if (overflow && !killed) {
            kill(pid_, SIGKILL);
            killed = true;
        }
        if (fds[2].revents) ended = true;
        if (!pidfd && !outOpen && !errOpen) ended = true;
    }
    int status = 0;
    pid_t done = 0;
    while ((done = waitpid(pid_, &status, 0)) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    if (done < 0) return std::nullopt;
    const bool timedOut = killed && !overflow;
    if (WIFSIGNALED(status)) return ChildEnd{0, WTERMSIG(status), outLost, timedOut};
    return ChildEnd{WEXITSTATUS(status), 0, outLost, timedOut};
}

std::optional<int> runAsCustomer(const Customer& customer, const std::function<int()>& work,
                                 std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    auto child = CustomerChild::start(customer);
    if (!child) return std::nullopt;
    if (child->isChild()) _exit(work());
    const auto end = child->relay(deadline);
    if (!end || end->signal || end->code == CANNOT_BECOME_CUSTOMER) return std::nullopt;
    return end->code;
}

}  // namespace velm::session
