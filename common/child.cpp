// One thread per call does all the work: it polls the output pipes and a
// process descriptor of the child, so nothing is left behind when the call returns.
#include "common/child.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>

#include "common/unique_fd.h"

extern char** environ;

namespace velm {

namespace {

using Clock = std::chrono::steady_clock;

// How long a killed child may take to be reaped before a helper thread takes it over.
constexpr auto KILL_REAP_WAIT = std::chrono::milliseconds(500);
// Exit check interval when the kernel gives no process descriptor.
constexpr auto EXIT_POLL_TICK = std::chrono::milliseconds(10);
constexpr std::size_t READ_CHUNK = 64 * 1024;
// After the loop, what is still buffered in a pipe is read; a descendant that
// keeps writing must not hold the call, so the reads are counted.
constexpr int FINAL_DRAIN_READS = 32;

// Called through syscall(): the C library's own wrappers are missing from some
// releases and lack C linkage in others.
int openProcessFd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

int sendSignal(int pidfd, int sig) { return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0)); }

int pollMillis(Clock::duration left) {
    if (left <= Clock::duration::zero()) return 0;
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    return static_cast<int>(std::min<decltype(ms)>(ms, INT_MAX));
}

// A started child: its id, a process descriptor when the kernel offers one, and
// its status once it has ended. Its end is observed without reaping it, so that
// its id (and the id of its group) stays taken until the group has been dealt with.
class Child {
public:
    Child(pid_t pid, bool ownGroup) : pid_(pid), ownGroup_(ownGroup), pidfd_(openProcessFd(pid)) {}
    ~Child() { reap(); }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    int pollFd() const { return pidfd_.get(); }
    bool hasPidfd() const { return pidfd_.valid(); }
    bool ended() const { return ended_; }
    int status() const { return status_; }
    bool signaled() const { return signaled_; }

    // Notes the end of the child if it has ended; it stays unreaped.
    bool checkEnded() {
        if (ended_) return true;
        siginfo_t info{};
        int got = 0;
        do {
            got = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT);
        } while (got < 0 && errno == EINTR);
        if (got < 0) {
            // Someone else reaped it (SIGCHLD ignored, say): the status is lost.
            ended_ = true;
            reaped_ = true;
        } else if (info.si_pid == pid_) {
            ended_ = true;
            signaled_ = info.si_code != CLD_EXITED;
            status_ = info.si_status;
        }
        return ended_;
    }

    // `sig` to the child, and to its group when it leads one (unless not `toGroup`).
    void signal(int sig, bool toGroup = true) const {
        if (reaped_) return;
        // Through the descriptor when there is one: immune to a recycled id.
        if (hasPidfd()) sendSignal(pidfd_.get(), sig);
        else ::kill(pid_, sig);
        // The group's id is the child's, which is still taken while it is unreaped.
        if (ownGroup_ && toGroup) ::kill(-pid_, sig);
    }

    // Waits at most `limit` for the child to end.
    void waitFor(Clock::duration limit) {
        const auto deadline = Clock::now() + limit;
        while (!checkEnded()) {
            const auto now = Clock::now();
            if (now >= deadline) return;
            if (hasPidfd()) {
                pollfd pfd{pidfd_.get(), POLLIN, 0};
                ::poll(&pfd, 1, pollMillis(deadline - now));
            } else {
                std::this_thread::sleep_for(std::min<Clock::duration>(EXIT_POLL_TICK, deadline - now));
            }
        }
    }

    // Kills what is left of the group, then collects the ended child.
    void reap() {
        if (reaped_) return;
        if (ownGroup_) ::kill(-pid_, SIGKILL);
        if (ended_) {
            while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
            }
            reaped_ = true;
            pidfd_.reset();
            return;
        }
        // Killed and still not ended (stuck in the kernel): left to a thread that
        // waits for it, so it never stays a zombie.
        pidfd_.reset();
        try {
            std::thread([pid = pid_] {
                while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
                }
            }).detach();
        } catch (const std::system_error&) {
            // No thread to be had: the process stays unreaped; nothing more can be done.
        }
        status_ = SIGKILL;
        signaled_ = true;
        ended_ = true;
        reaped_ = true;
    }

private:
    pid_t pid_;
    bool ownGroup_;
    UniqueFd pidfd_;
    bool ended_ = false;
    bool reaped_ = false;
    bool signaled_ = false;
    int status_ = -1;
};

class SpawnSetup {
public:
    SpawnSetup() {
        posix_spawn_file_actions_init(&actions_);
        posix_spawnattr_init(&attributes_);
        // The child starts with no blocked and no ignored signals, whatever the
        // calling thread has, so that SIGTERM and SIGPIPE work on it as usual.
        sigset_t none;
        sigemptyset(&none);
        sigset_t all;
        sigfillset(&all);
        posix_spawnattr_setsigmask(&attributes_, &none);
        posix_spawnattr_setsigdefault(&attributes_, &all);
        flags_ = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
        posix_spawnattr_setflags(&attributes_, static_cast<short>(flags_));
    }
    ~SpawnSetup() {
        posix_spawn_file_actions_destroy(&actions_);
        posix_spawnattr_destroy(&attributes_);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;

    void connect(int target, ChildStream how, int pipeWrite) {
        if (how == ChildStream::capture) posix_spawn_file_actions_adddup2(&actions_, pipeWrite, target);
        // Unwanted output goes nowhere; a pipe nobody reads would stall a chatty program.
        else if (how == ChildStream::discard) posix_spawn_file_actions_addopen(&actions_, target, "/dev/null", O_WRONLY, 0);
    }
    void newGroup() {
        posix_spawnattr_setpgroup(&attributes_, 0);
        flags_ |= POSIX_SPAWN_SETPGROUP;
        posix_spawnattr_setflags(&attributes_, static_cast<short>(flags_));
    }

    const posix_spawn_file_actions_t* actions() const { return &actions_; }
    const posix_spawnattr_t* attributes() const { return &attributes_; }

private:
    posix_spawn_file_actions_t actions_;
    posix_spawnattr_t attributes_;
    int flags_ = 0;
};

// One captured stream: the read end and what came through it, up to the
// limit (or its first line only), or handed on as it comes.
class Capture {
public:
    Capture(UniqueFd fd, std::size_t limit, bool keepEnd) : fd_(std::move(fd)), limit_(limit), keepEnd_(keepEnd) {}
    Capture(UniqueFd fd, const WatchOptions& o, bool out)
        : fd_(std::move(fd)), limit_(o.captureLimit), keepEnd_(!out && o.errKeepsEnd),
          firstLine_(o.firstLine && !keepEnd_), readLimit_(o.readLimit), take_(out ? o.takeOut : nullptr) {}

    int fd() const { return fd_.get(); }
    bool open() const { return fd_.valid(); }
    void close() { fd_.reset(); }

    enum class Read { data, nothingYet, closed };

    // Appends what is available; `closed` at end of file, on an error, once
    // the read limit is reached, or when what was handed on was refused.
    Read readSome() {
        // A stack buffer: growing the text by a whole chunk before each read would
        // cost an allocation and a page-filling clear even when nothing comes.
        char chunk[READ_CHUNK];
        ssize_t got = 0;
        do {
            got = ::read(fd_.get(), chunk, sizeof chunk);
        } while (got < 0 && errno == EINTR);
        if (got > 0) {
            const std::string_view bytes(chunk, static_cast<std::size_t>(got));
            read_ += bytes.size();
            if (take_) {
                if (!take_(bytes)) overflowed_ = true;
            } else {
                append(bytes);
            }
            // What is handed on is bounded by its taker, not by the read limit.
            if (take_) return overflowed_ ? Read::closed : Read::data;
            return read_ >= readLimit_ ? Read::closed : Read::data;
        }
        return got < 0 && errno == EAGAIN ? Read::nothingYet : Read::closed;
    }

    // Whatever is still buffered was written before the end; taken without blocking.
    void drain() {
        if (open() && ::fcntl(fd_.get(), F_SETFL, O_NONBLOCK) == 0) {
            for (int i = 0; i < FINAL_DRAIN_READS && readSome() == Read::data; ++i) {
            }
        }
        close();
    }

    // Handed-on output that was refused counts as an overflow too.
    bool overflowed() const { return overflowed_; }
    bool refused() const { return take_ && overflowed_; }
    std::string take() { return std::move(bytes_); }

private:
    void append(std::string_view data) {
        if (firstLine_) {
            if (lineDone_) return;
            const auto lf = data.find('\n');
            bytes_.append(data.substr(0, std::min(lf, limit_ - bytes_.size())));
            lineDone_ = lf != std::string_view::npos || bytes_.size() >= limit_;
            return;
        }
        if (keepEnd_) {
            bytes_.append(data);
            if (bytes_.size() > limit_) {
                bytes_.erase(0, bytes_.size() - limit_);
                overflowed_ = true;
            }
            return;
        }
        if (overflowed_) return;
        if (data.size() > limit_ - bytes_.size()) {
            overflowed_ = true;
            std::string().swap(bytes_);
            return;
        }
        bytes_.append(data);
    }

    UniqueFd fd_;
    std::size_t limit_;
    bool keepEnd_ = false;
    bool firstLine_ = false;
    bool lineDone_ = false;
    std::size_t readLimit_ = SIZE_MAX;
    std::size_t read_ = 0;
    std::function<bool(std::string_view)> take_;
    std::string bytes_;
    bool overflowed_ = false;
};

constexpr int STOP_SIGNALS[] = {SIGTERM, SIGINT, SIGHUP};

// The last stop signal this process got while watching, for the child.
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

// Watches `child` until it ends and its streams close (for `drain` after its
// end at most), asking it to stop at `termAt` and killing it `grace` later,
// at once when its handed-on output is refused. Then reaps it, and fills
// `outcome` from it and the captures.
void watch(Child& child, std::array<Capture, 2>& captures, Clock::time_point termAt, Clock::duration grace,
           Clock::duration drain, bool passOnStopSignals, ChildOutcome& outcome) {
    const auto anyOpen = [&] { return captures[0].open() || captures[1].open(); };
    const auto killAt = termAt + grace;
    std::optional<PassOnStopSignals> passOn;
    if (passOnStopSignals) passOn.emplace();
    // Once the child has ended, a descendant may still hold a pipe open; its
    // output is awaited no longer than `drain`.
    auto outputDeadline = killAt;
    bool termSent = false;

    for (;;) {
        if (const int signal = PASS_ON; passOn && signal) {
            PASS_ON = 0;
            outcome.stopSignal = signal;
            if (!child.ended()) child.signal(signal, false);
        }
        const auto now = Clock::now();
        if (child.ended()) {
            if (!anyOpen() || now >= outputDeadline) break;
        } else {
            if (now >= killAt || captures[0].refused()) break;
            if (!termSent && now >= termAt) {
                child.signal(SIGTERM);
                termSent = true;
            }
        }

        std::array<pollfd, 3> fds{};
        std::array<Capture*, 3> readers{};
        nfds_t count = 0;
        int exitIndex = -1;
        for (auto& capture : captures) {
            if (!capture.open()) continue;
            readers[count] = &capture;
            fds[count++] = {capture.fd(), POLLIN, 0};
        }
        if (!child.ended() && child.hasPidfd()) {
            exitIndex = static_cast<int>(count);
            fds[count++] = {child.pollFd(), POLLIN, 0};
        }
        auto wake = child.ended() ? outputDeadline : (termSent ? killAt : termAt);
        if (!child.ended() && !child.hasPidfd()) wake = std::min(wake, now + EXIT_POLL_TICK);

        const int wait = pollMillis(wake - now);
        const timespec timeout{wait / 1000, (wait % 1000) * 1'000'000L};
        const int ready = ::ppoll(fds.data(), count, &timeout, passOn ? passOn->waitMask() : nullptr);
        if (ready < 0 && errno != EINTR) break;
        for (nfds_t i = 0; ready > 0 && i < count; ++i) {
            if (readers[i] && fds[i].revents != 0 && readers[i]->readSome() == Capture::Read::closed)
                readers[i]->close();
        }
        if (!child.ended() && (exitIndex < 0 || (ready > 0 && fds[exitIndex].revents != 0))) {
            if (child.checkEnded()) outputDeadline = std::min(killAt, Clock::now() + drain);
        }
    }

    if (!child.ended()) {
        // It ignored the termination request, or sent what it may not.
        child.signal(SIGKILL);
        child.waitFor(KILL_REAP_WAIT);
    }
    child.reap();
    for (auto& capture : captures) capture.drain();

    outcome.status = child.status();
    outcome.signaled = child.signaled();
    outcome.timedOut = termSent;
    outcome.outOverflowed = captures[0].overflowed();
    outcome.errOverflowed = captures[1].overflowed();
    outcome.out = captures[0].take();
    outcome.err = captures[1].take();
}

bool hasNul(const std::string& text) { return text.find('\0') != std::string::npos; }

}  // namespace

Result<ChildOutcome> runChild(const std::vector<std::string>& argv, const ChildOptions& options) {
    const auto start = Clock::now();
    if (argv.empty()) return Error{"no program given"};
    // A NUL would silently cut the text short and start some other program or argument.
    if (std::any_of(argv.begin(), argv.end(), hasNul)) return Error{"an argument contains a NUL character"};

    Pipe out, err;
    if (options.out == ChildStream::capture && !(out = makePipe()).read) return Error{std::strerror(errno)};
    if (options.err == ChildStream::capture && !(err = makePipe()).read) return Error{std::strerror(errno)};

    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const auto& word : argv) args.push_back(const_cast<char*>(word.c_str()));
    args.push_back(nullptr);

    pid_t pid = -1;
    {
        SpawnSetup setup;
        setup.connect(STDOUT_FILENO, options.out, out.write.get());
        setup.connect(STDERR_FILENO, options.err, err.write.get());
        if (options.ownGroup) setup.newGroup();
        if (const int failed = posix_spawn(&pid, args[0], setup.actions(), setup.attributes(), args.data(), environ))
            return Error{std::strerror(failed)};
    }
    // Only the child (and what it starts) may hold the write ends, so that end
    // of file means it is done writing.
    out.write.reset();
    err.write.reset();
    Child child(pid, options.ownGroup);
    std::array<Capture, 2> captures{Capture(std::move(out.read), options.captureLimit, options.keepEnd),
                                    Capture(std::move(err.read), options.captureLimit, options.keepEnd)};
    ChildOutcome outcome;
    watch(child, captures, start + std::max(options.limit, Clock::duration::zero()), options.grace, options.grace,
          false, outcome);
    return outcome;
}

ChildOutcome watchChild(pid_t pid, UniqueFd out, UniqueFd err, const WatchOptions& options) {
    Child child(pid, options.ownGroup);
    std::array<Capture, 2> captures{Capture(std::move(out), options, true), Capture(std::move(err), options, false)};
    ChildOutcome outcome;
    watch(child, captures, options.deadline, options.grace, options.drain, options.passOnStopSignals, outcome);
    return outcome;
}

}  // namespace velm
