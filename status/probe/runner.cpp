// One thread per call does all the work: it polls the output pipe and a process
// descriptor of the child, so nothing is left behind when the call returns.
#include "runner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utf8proc.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <system_error>
#include <thread>

extern char** environ;

namespace velm {

namespace {

using Clock = std::chrono::steady_clock;

// Time the program gets to stop after SIGTERM before it is killed.
constexpr auto GRACE_PERIOD = std::chrono::seconds(2);
// How long a killed program may take to be reaped before a helper thread takes it over.
constexpr auto KILL_REAP_WAIT = std::chrono::milliseconds(500);
// Exit check interval when the kernel gives no process descriptor.
constexpr auto EXIT_POLL_TICK = std::chrono::milliseconds(10);
// Longest limit honoured; keeps deadline arithmetic far from overflow.
constexpr std::chrono::duration<double> LONGEST_TIMEOUT{1.0e7};
constexpr std::size_t READ_CHUNK = 64 * 1024;
// Far beyond any answer the callers expect; a program that floods its output
// must not exhaust memory before its limit ends.
constexpr std::size_t OUTPUT_LIMIT = 64 * 1024 * 1024;
// After the loop, what is still buffered in the pipe is read; a descendant that
// keeps writing must not hold the call, so the reads are counted.
constexpr int FINAL_DRAIN_READS = 32;

class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_;
};

bool isStrictUtf8(const std::string& bytes) {
    const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(bytes.data());
    auto left = static_cast<utf8proc_ssize_t>(bytes.size());
    while (left > 0) {
        utf8proc_int32_t codepoint = 0;
        const utf8proc_ssize_t used = utf8proc_iterate(p, left, &codepoint);
        if (used <= 0 || codepoint < 0) return false;
        p += used;
        left -= used;
    }
    return true;
}

// Called through syscall(): the C library's own wrappers are missing from some
// releases and lack C linkage in others.
int openProcessFd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

int sendSignal(int pidfd, int sig) { return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0)); }

int statusCode(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return WTERMSIG(status);
    return -1;
}

int pollMillis(Clock::duration left) {
    if (left <= Clock::duration::zero()) return 0;
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    return static_cast<int>(std::min<decltype(ms)>(ms, INT_MAX));
}

Clock::duration clampedTimeout(std::chrono::duration<double> timeout) {
    if (std::isnan(timeout.count()) || timeout.count() < 0) timeout = timeout.zero();
    timeout = std::min(timeout, LONGEST_TIMEOUT);
    return std::chrono::duration_cast<Clock::duration>(timeout);
}

// A started program: its id, a process descriptor when the kernel offers one,
// and its status once reaped.
class Child {
public:
    explicit Child(pid_t pid) : pid_(pid), pidfd_(openProcessFd(pid)) {}

    int pollFd() const { return pidfd_.get(); }
    bool hasPidfd() const { return pidfd_.valid(); }
    bool reaped() const { return reaped_; }
    int rc() const { return status_; }

    // Reaps the program if it has ended.
    bool tryReap() {
        if (reaped()) return true;
        int status = 0;
        pid_t got = 0;
        do {
            got = ::waitpid(pid_, &status, WNOHANG);
        } while (got < 0 && errno == EINTR);
        if (got == pid_) {
            status_ = statusCode(status);
            reaped_ = true;
        } else if (got < 0) {
            // Someone else reaped it (SIGCHLD ignored, say): the status is lost.
            status_ = -1;
            reaped_ = true;
        }
        if (reaped_) pidfd_.reset();
        return reaped();
    }

    void signal(int sig) const {
        if (reaped()) return;
        // Through the descriptor when there is one: immune to a recycled id.
        if (hasPidfd()) sendSignal(pidfd_.get(), sig);
        else ::kill(pid_, sig);
    }

    // Waits at most `limit` for the program to end.
    void waitFor(Clock::duration limit) {
        const auto deadline = Clock::now() + limit;
        while (!tryReap()) {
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

    // A killed program that is still not reaped (stuck in the kernel) is left to
    // a thread that waits for it, so it never stays a zombie.
    void handOver() {
        if (reaped()) return;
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
        reaped_ = true;
    }

private:
    pid_t pid_;
    Fd pidfd_;
    bool reaped_ = false;
    int status_ = -1;
};

class SpawnSetup {
public:
    explicit SpawnSetup(int outWrite) {
        posix_spawn_file_actions_init(&actions_);
        posix_spawnattr_init(&attributes_);
        posix_spawn_file_actions_adddup2(&actions_, outWrite, STDOUT_FILENO);
        // Standard error is not wanted; a pipe nobody reads would stall a chatty program.
        posix_spawn_file_actions_addopen(&actions_, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
        // The program starts with no blocked and no ignored signals, whatever the
        // calling thread has, so that SIGTERM and SIGPIPE work on it as usual.
        sigset_t none;
        sigemptyset(&none);
        sigset_t all;
        sigfillset(&all);
        posix_spawnattr_setsigmask(&attributes_, &none);
        posix_spawnattr_setsigdefault(&attributes_, &all);
        posix_spawnattr_setflags(&attributes_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    }
    ~SpawnSetup() {
        posix_spawn_file_actions_destroy(&actions_);
        posix_spawnattr_destroy(&attributes_);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;

    const posix_spawn_file_actions_t* actions() const { return &actions_; }
    const posix_spawnattr_t* attributes() const { return &attributes_; }

private:
    posix_spawn_file_actions_t actions_;
    posix_spawnattr_t attributes_;
};

enum class ReadOutcome { data, nothingYet, closed };

// Appends what is available; `closed` at end of file or on an error.
// Standard output as collected; past OUTPUT_LIMIT it is read and dropped, and
// the result's text is empty, as for output that is not UTF-8.
class Output {
public:
    void append(const char* data, std::size_t size) {
        if (overflowed_) return;
        if (size > OUTPUT_LIMIT - bytes_.size()) {
            overflowed_ = true;
            std::string().swap(bytes_);
            return;
        }
        bytes_.append(data, size);
    }
    std::string text() && { return !overflowed_ && isStrictUtf8(bytes_) ? std::move(bytes_) : std::string(); }

private:
    std::string bytes_;
    bool overflowed_ = false;
};

ReadOutcome readSome(int fd, Output& output) {
    // A stack buffer: growing the result by a whole chunk before each read would
    // cost an allocation and a page-filling clear even when nothing comes.
    char chunk[READ_CHUNK];
    ssize_t got = 0;
    do {
        got = ::read(fd, chunk, sizeof chunk);
    } while (got < 0 && errno == EINTR);
    if (got > 0) {
        output.append(chunk, static_cast<std::size_t>(got));
        return ReadOutcome::data;
    }
    return got < 0 && errno == EAGAIN ? ReadOutcome::nothingYet : ReadOutcome::closed;
}

}  // namespace

std::optional<RunResult> run(const std::string& path, const std::vector<std::string>& arguments,
                             std::chrono::duration<double> timeout) {
    const auto start = Clock::now();

    // A NUL would silently cut the text short and start some other program or argument.
    const auto hasNul = [](const std::string& text) { return text.find('\0') != std::string::npos; };
    if (hasNul(path) || std::any_of(arguments.begin(), arguments.end(), hasNul)) return std::nullopt;

    int pipeEnds[2];
    if (::pipe2(pipeEnds, O_CLOEXEC) != 0) return std::nullopt;
    Fd outRead(pipeEnds[0]);
    Fd outWrite(pipeEnds[1]);

    std::vector<char*> argv;
    argv.reserve(arguments.size() + 2);
    argv.push_back(const_cast<char*>(path.c_str()));
    for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);

    pid_t pid = -1;
    {
        SpawnSetup setup(outWrite.get());
        if (posix_spawn(&pid, path.c_str(), setup.actions(), setup.attributes(), argv.data(), environ) != 0)
            return std::nullopt;
    }
    // Only the program (and what it starts) may hold the write end, so that end
    // of file means it is done writing.
    outWrite.reset();
    Child child(pid);

    const auto termAt = start + clampedTimeout(timeout);
    const auto killAt = termAt + GRACE_PERIOD;
    // Once the program has ended, a descendant may still hold the pipe open; its
    // output is awaited no longer than one grace period.
    auto outputDeadline = killAt;
    bool termSent = false;
    Output out;

    for (;;) {
        const auto now = Clock::now();
        if (child.reaped()) {
            if (!outRead.valid() || now >= outputDeadline) break;
        } else {
            if (now >= killAt) break;
            if (!termSent && now >= termAt) {
                child.signal(SIGTERM);
                termSent = true;
            }
        }

        pollfd fds[2];
        nfds_t count = 0;
        int outIndex = -1;
        int exitIndex = -1;
        if (outRead.valid()) {
            outIndex = static_cast<int>(count);
            fds[count++] = {outRead.get(), POLLIN, 0};
        }
        if (!child.reaped() && child.hasPidfd()) {
            exitIndex = static_cast<int>(count);
            fds[count++] = {child.pollFd(), POLLIN, 0};
        }
        auto wake = child.reaped() ? outputDeadline : (termSent ? killAt : termAt);
        if (!child.reaped() && !child.hasPidfd()) wake = std::min(wake, now + EXIT_POLL_TICK);

        const int ready = ::poll(fds, count, pollMillis(wake - now));
        if (ready < 0 && errno != EINTR) break;
        if (ready > 0 && outIndex >= 0 && fds[outIndex].revents != 0) {
            if (readSome(outRead.get(), out) == ReadOutcome::closed) outRead.reset();
        }
        if (!child.reaped() && (exitIndex < 0 || (ready > 0 && fds[exitIndex].revents != 0))) {
            if (child.tryReap()) outputDeadline = std::min(killAt, Clock::now() + GRACE_PERIOD);
        }
    }

    if (!child.reaped()) {
        // It ignored the termination request.
        child.signal(SIGKILL);
        child.waitFor(KILL_REAP_WAIT);
        child.handOver();
    }

    // Whatever is still buffered was written before the end; take it without blocking.
    if (outRead.valid() && ::fcntl(outRead.get(), F_SETFL, O_NONBLOCK) == 0) {
        for (int i = 0; i < FINAL_DRAIN_READS && readSome(outRead.get(), out) == ReadOutcome::data; ++i) {
        }
    }
    outRead.reset();

    RunResult result;
    result.rc = child.rc();
    result.out = std::move(out).text();
    return result;
}

}  // namespace velm
