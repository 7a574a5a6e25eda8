#include "session/customer_child.h"

#include <fcntl.h>
#include <linux/keyctl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstring>

#include "common/output.h"
#include "session/become_user.h"

namespace velm::helper::session {

namespace {

// The request as netstrings ("5:hello,"), so any byte may be in a word.
constexpr std::string_view REQUEST_TAG = "velm-customer-request-1";
// A command's words come from its command line or an args file of at most
// 16 MiB; the customer's facts are short.
constexpr std::size_t REQUEST_LIMIT = std::size_t{17} << 20;

void putString(std::string& out, std::string_view s) {
    out += std::to_string(s.size());
    out += ':';
    out += s;
    out += ',';
}

struct Reader {
    std::string_view rest;
    bool ok = true;
    std::string string() {
        const auto colon = rest.find(':');
        std::size_t n = 0;
        if (!ok || colon == std::string_view::npos || colon == 0 || colon > 9 ||
            std::from_chars(rest.data(), rest.data() + colon, n).ptr != rest.data() + colon ||
            rest.size() - colon - 1 < n + 1 || rest[colon + 1 + n] != ',') {
            ok = false;
            return {};
        }
        std::string s(rest.substr(colon + 1, n));
        rest.remove_prefix(colon + 2 + n);
        return s;
    }
    unsigned long number() {
        const std::string s = string();
        unsigned long n = 0;
        if (!ok || s.empty() || std::from_chars(s.data(), s.data() + s.size(), n).ptr != s.data() + s.size()) ok = false;
        return n;
    }
};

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

// One of the child's streams as root reads it.
struct Stream {
    UniqueFd fd;
    std::string line;       // its first line, cut at LINE_LIMIT
    bool lineDone = false;  // a line feed or LINE_LIMIT ended it
    std::size_t read = 0;

    // Reads what is there; false once the stream is at its end, or has
    // given all it may.
    bool readSome(const std::function<bool(std::string_view)>& take, bool& refused) {
        char buf[65536];
        const ssize_t got = ::read(fd.get(), buf, sizeof buf);
        if (got < 0) return errno == EINTR || errno == EAGAIN;
        if (got == 0) return false;
        const std::string_view bytes(buf, static_cast<std::size_t>(got));
        read += bytes.size();
        if (take) {
            if (!take(bytes)) refused = true;
            return !refused;
        }
        if (!lineDone) {
            const auto lf = bytes.find('\n');
            line.append(bytes.substr(0, std::min(lf, LINE_LIMIT - line.size())));
            lineDone = lf != std::string_view::npos || line.size() >= LINE_LIMIT;
        }
        // A child that keeps writing past its one line is not listened to for ever.
        return read < STREAM_LIMIT;
    }
};

// A descriptor numbered above the standard streams, so that putting the
// child's streams in place never overwrites it (a caller may have started
// with one of its own streams closed).
UniqueFd aboveStreams(UniqueFd fd) {
    if (!fd || fd.get() > STDERR_FILENO) return fd;
    return UniqueFd(fcntl(fd.get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1));
}

int pollMs(Clock::time_point until) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
    return static_cast<int>(std::clamp<long long>(left, 0, 60'000));
}

std::string valueOf(const Environment& env, const char* name) {
    const auto it = env.find(name);
    return it == env.end() ? std::string() : it->second;
}

}  // namespace

std::vector<std::string> customerEnvironment(const Account& account, const Environment& env, const Customer& c) {
    Environment chosen;
    if (c.callerNamed) {
        chosen = {{"DISPLAY", c.display},
                  {"WAYLAND_DISPLAY", c.waylandSocket},
                  {"XDG_CURRENT_DESKTOP", valueOf(env, "XDG_CURRENT_DESKTOP")},
                  {"XDG_SESSION_DESKTOP", valueOf(env, "XDG_SESSION_DESKTOP")}};
        if (!c.display.empty()) chosen["XAUTHORITY"] = valueOf(env, "XAUTHORITY");
        const std::string runtime = valueOf(env, "XDG_RUNTIME_DIR");
        struct stat st {};
        if (!runtime.empty() && runtime[0] == '/' && lstat(runtime.c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
            st.st_uid == c.uid)
            chosen["XDG_RUNTIME_DIR"] = runtime;
    }
    return freshEnvironment(account, chosen);
}

std::string encodeRequest(const Request& r) {
    std::string out;
    putString(out, REQUEST_TAG);
    const Customer& c = r.customer;
    putString(out, std::to_string(c.uid));
    putString(out, c.sessionId);
    putString(out, c.logindType);
    putString(out, c.logindDesktop);
    putString(out, c.display);
    putString(out, c.waylandSocket);
    putString(out, c.callerNamed ? "1" : "0");
    putString(out, std::to_string(r.args.size()));
    for (const auto& arg : r.args) putString(out, arg);
    return out;
}

std::optional<Request> decodeRequest(std::string_view bytes) {
    Reader in{bytes};
    Request r;
    if (in.string() != REQUEST_TAG || !in.ok) return std::nullopt;
    const unsigned long uid = in.number();
    if (uid > static_cast<uid_t>(-2)) return std::nullopt;
    r.customer.uid = static_cast<uid_t>(uid);
    r.customer.sessionId = in.string();
    r.customer.logindType = in.string();
    r.customer.logindDesktop = in.string();
    r.customer.display = in.string();
    r.customer.waylandSocket = in.string();
    const std::string named = in.string();
    r.customer.callerNamed = named == "1";
    const unsigned long count = in.number();
    // Each word takes at least three bytes ("0:,").
    if (!in.ok || (named != "0" && named != "1") || count > in.rest.size() / 3) return std::nullopt;
    for (unsigned long i = 0; i < count && in.ok; ++i) r.args.push_back(in.string());
    if (!in.ok || !in.rest.empty()) return std::nullopt;
    return r;
}

std::optional<Request> takeRequest() {
    std::string bytes;
    char buf[65536];
    for (;;) {
        const ssize_t got = read(STDIN_FILENO, buf, sizeof buf);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        bytes.append(buf, static_cast<std::size_t>(got));
        if (bytes.size() > REQUEST_LIMIT) return std::nullopt;
    }
    const int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (null >= 0) {
        dup2(null, STDIN_FILENO);
        close(null);
    }
    return decodeRequest(bytes);
}

Result<CustomerChild> CustomerChild::start(const Account& account, const std::vector<std::string>& argv,
                                           const std::vector<std::string>& env, std::string_view request) {
    // Everything the child needs is made before the fork.
    const UniqueFd program = aboveStreams(UniqueFd(open("/proc/self/exe", O_PATH | O_CLOEXEC)));
    if (!program) return Error{std::string("cannot find the program's own file: ") + std::strerror(errno)};
    const UniqueFd in = aboveStreams(UniqueFd(memfd_create("velm-request", MFD_CLOEXEC | MFD_ALLOW_SEALING)));
    if (!in || !writeAll(in.get(), request) || lseek(in.get(), 0, SEEK_SET) != 0 ||
        fcntl(in.get(), F_ADD_SEALS, F_SEAL_SEAL | F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE) != 0)
        return Error{std::string("cannot hand the command over: ") + std::strerror(errno)};
    Pipe out = makePipe();
    Pipe err = makePipe();
    out.write = aboveStreams(std::move(out.write));
    err.write = aboveStreams(std::move(err.write));
    if (!out.read || !err.read || !out.write || !err.write) return Error{std::string("pipe: ") + std::strerror(errno)};
    std::vector<char*> args, vars;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    for (const auto& v : env) vars.push_back(const_cast<char*>(v.c_str()));
    vars.push_back(nullptr);
    const pid_t parent = getpid();

    CustomerChild child;
    child.pid_ = fork();
    if (child.pid_ < 0) return Error{std::string("fork: ") + std::strerror(errno)};
    if (child.pid_ == 0) {
        // A session of its own: root's terminal is not its controlling one,
        // and a stop signal from it does not reach the child's group.
        if (setsid() < 0) _exit(CANNOT_BECOME_CUSTOMER);
        // Every source is above the standard streams, so none is overwritten before it is copied.
        constexpr int PROGRAM_FD = 3;
        if (dup2(in.get(), STDIN_FILENO) < 0 || dup2(out.write.get(), STDOUT_FILENO) < 0 ||
            dup2(err.write.get(), STDERR_FILENO) < 0 ||
            (program.get() != PROGRAM_FD && dup3(program.get(), PROGRAM_FD, O_CLOEXEC) < 0))
            _exit(CANNOT_BECOME_CUSTOMER);
        // Nothing else of root's goes along.
        close_range(PROGRAM_FD + 1, ~0U, 0);
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        for (int s = 1; s < NSIG; ++s) signal(s, SIG_DFL);
        if (!becomeUser(account)) _exit(CANNOT_BECOME_CUSTOMER);
        // Root's keys are not the customer's to hold.
        if (syscall(SYS_keyctl, KEYCTL_JOIN_SESSION_KEYRING, nullptr) < 0 && errno != ENOSYS)
            _exit(CANNOT_BECOME_CUSTOMER);
        if (chdir("/") != 0) _exit(CANNOT_BECOME_CUSTOMER);
        // Set after the change of user, which clears it; a parent gone meanwhile is not waited for.
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (getppid() != parent) _exit(CANNOT_BECOME_CUSTOMER);
        // A fresh image: nothing of root's memory stays.
        syscall(SYS_execveat, PROGRAM_FD, "", args.data(), vars.data(), AT_EMPTY_PATH);
        _exit(CANNOT_BECOME_CUSTOMER);
    }
    child.out_ = std::move(out.read);
    child.err_ = std::move(err.read);
    return child;
}

CustomerChild::~CustomerChild() {
    // A child never relayed (the parent bailed out) is not left behind.
    if (pid_ > 0) {
        kill(-pid_, SIGKILL);
        kill(pid_, SIGKILL);
        while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
}

std::optional<ChildEnd> CustomerChild::relay(Clock::time_point deadline,
                                             const std::function<bool(std::string_view)>& takeOut) {
    const PassOnStopSignals passOn;
    Stream out{std::move(out_), {}, false, 0};
    Stream err{std::move(err_), {}, false, 0};
    const UniqueFd pidfd(static_cast<int>(syscall(SYS_pidfd_open, pid_, 0)));
    ChildEnd end;
    bool ended = false, killed = false;
    std::optional<Clock::time_point> killAt, drainUntil;
    const auto signalGroup = [&](int signal) {
        kill(-pid_, signal);
        kill(pid_, signal);
    };
    for (;;) {
        if (const int signal = PASS_ON) {
            PASS_ON = 0;
            if (!ended) kill(pid_, signal);
        }
        auto now = Clock::now();
        if (!ended) {
            siginfo_t info{};
            if (waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid_) {
                ended = true;
                drainUntil = std::min(deadline, now + DRAIN_LIMIT);
            }
        }
        if (ended && ((!out.fd && !err.fd) || now >= *drainUntil)) break;
        if (!ended && !end.timedOut && !killed && now >= deadline) {
            // Asked first, so it gives back what it borrowed.
            end.timedOut = true;
            signalGroup(SIGTERM);
            killAt = now + STOP_GRACE;
        }
        if (!ended && !killed && (end.refused || (killAt && now >= *killAt))) {
            signalGroup(SIGKILL);
            killed = true;
        }
        // A killed child, or one without a process descriptor, is looked for now and then.
        constexpr std::chrono::milliseconds LOOK_AGAIN{20};
        Clock::time_point wake = ended ? *drainUntil : killed ? now + LOOK_AGAIN : killAt ? *killAt : deadline;
        if (!ended && !pidfd) wake = std::min(wake, now + LOOK_AGAIN);
        pollfd fds[3] = {{out.fd ? out.fd.get() : -1, POLLIN, 0},
                         {err.fd ? err.fd.get() : -1, POLLIN, 0},
                         {ended || !pidfd ? -1 : pidfd.get(), POLLIN, 0}};
        const int wait = pollMs(wake);
        timespec timeout{wait / 1000, (wait % 1000) * 1'000'000L};
        const int ready = ppoll(fds, 3, &timeout, passOn.waitMask());
        if (ready < 0 && errno != EINTR) break;
        if (ready <= 0) continue;
        if (fds[0].revents && !out.readSome(takeOut, end.refused)) out.fd.reset();
        if (fds[1].revents && !err.readSome({}, end.refused)) err.fd.reset();
    }
    // Whatever is left of the child's group (the child itself not yet
    // reaped, so its group cannot be anyone else's by now) goes with it; a
    // keeper it started has a session of its own.
    signalGroup(SIGKILL);
    int status = 0;
    pid_t done = 0;
    while ((done = waitpid(pid_, &status, 0)) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    if (done < 0) return std::nullopt;
    end.out = std::move(out.line);
    end.err = std::move(err.line);
    if (WIFSIGNALED(status)) end.signal = WTERMSIG(status);
    else end.code = WEXITSTATUS(status);
    return end;
}

}  // namespace velm::helper::session
