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

#include "common/child.h"
#include "common/output.h"
#include "common/utf8.h"
#include "session/become_user.h"

namespace velm::helper::session {

namespace {

// What the kernel lets an unprivileged user's pipe hold by default at most.
constexpr std::size_t OUT_PIPE_SIZE = std::size_t{1} << 20;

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

// A descriptor numbered above the standard streams, so that putting the
// child's streams in place never overwrites it (a caller may have started
// with one of its own streams closed).
UniqueFd aboveStreams(UniqueFd fd) {
    if (!fd || fd.get() > STDERR_FILENO) return fd;
    return UniqueFd(fcntl(fd.get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1));
}

std::string valueOf(const Environment& env, const char* name) {
    const auto it = env.find(name);
    return it == env.end() ? std::string() : it->second;
}

}  // namespace

void endBySignalReceived(const ChildOutcome& end) {
    if (!end.signaled || end.status != end.stopSignal) return;
    ::signal(end.status, SIG_DFL);
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, end.status);
    sigprocmask(SIG_UNBLOCK, &one, nullptr);
    raise(end.status);
}

std::optional<std::string> successLine(const ChildOutcome& end, std::string_view command) {
    std::string line = oneLine(end.out);
    const std::string ok = std::string(command) + " ok";
    const std::string_view after = std::string_view(line).substr(std::min(ok.size(), line.size()));
    if (!line.starts_with(ok) || !(after.starts_with(": ") || after.starts_with(" ("))) return std::nullopt;
    return line;
}

std::string failureLine(const ChildOutcome& end) { return oneLine(lastLine(end.err)); }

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
    // A picture comes through standard output: fewer turns with a larger pipe (a wish; the default works).
    fcntl(out.write.get(), F_SETPIPE_SZ, static_cast<int>(OUT_PIPE_SIZE));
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
        WatchOptions now;
        now.deadline = Clock::now();
        now.grace = {};
        now.ownGroup = true;
        now.drain = {};
        watchChild(pid_, std::move(out_), std::move(err_), now);
    }
}

ChildOutcome CustomerChild::relay(Clock::time_point deadline, const std::function<bool(std::string_view)>& takeOut) {
    WatchOptions options;
    options.deadline = deadline;
    options.grace = STOP_GRACE;
    // A session of its own makes it the leader of its own group.
    options.ownGroup = true;
    options.drain = DRAIN_LIMIT;
    options.captureLimit = LINE_LIMIT;
    options.firstLine = true;
    options.errKeepsEnd = true;
    options.readLimit = STREAM_LIMIT;
    options.takeOut = takeOut;
    options.passOnStopSignals = true;
    return watchChild(std::exchange(pid_, -1), std::move(out_), std::move(err_), options);
}

}  // namespace velm::helper::session
