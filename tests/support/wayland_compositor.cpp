/*
 * Starts a compositor in a fresh private runtime directory, waits until it really serves Wayland
 * clients, and tears it down together with its process group and the directory. start() makes the
 * directory, writes the given files into it, hands it to the target user when root, then forks and
 * execs the command with a minimal environment and the log as stdout and stderr. It then polls for
 * a "wayland-*" socket whose registry announces at least one wl_output. stop() is shared by the
 * destructor, the start timeout and Sway's constructor, and clears pid_, runtimeDir_ and socket_,
 * so later calls find nothing to do. Sway builds a config and environment for a headless backend,
 * starts through the same path, and reaches the running sway through swaymsg.
 */
#include "wayland_compositor.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <wayland-client.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "leftovers.h"
#include "process.h"
#include "procs.h"

namespace velm::test {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Polls without blocking every 5 ms. Returns true once the child is reaped or can no longer be
// waited for (ECHILD), and false if it is still running when `limit` passes.
bool reapWithin(pid_t pid, milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    for (;;) {
        const pid_t got = waitpid(pid, nullptr, WNOHANG);
        if (got == pid || (got < 0 && errno == ECHILD)) return true;
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(milliseconds(5));
    }
}

// The first "wayland-N" socket in `dir`, if any.
std::string findSocket(const std::string& dir) {
    // With `ec`, a missing or unreadable directory gives an empty loop, and so no socket, instead
    // of throwing.
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
        const std::string name = entry.path().filename();
        // rfind at position 0 is a prefix test; is_socket skips entries with the same prefix that
        // are not sockets.
        if (name.rfind("wayland-", 0) == 0 && entry.is_socket(ec)) return name;
    }
    return {};
}

// `data` points at the caller's counter; each announced global whose interface is wl_output adds
// one to it.
void countOutput(void* data, wl_registry*, uint32_t, const char* interface, uint32_t) {
    if (std::strcmp(interface, "wl_output") == 0) ++*static_cast<int*>(data);
}
void ignoreRemoval(void*, wl_registry*, uint32_t) {}
const wl_registry_listener COUNT_OUTPUTS = {countOutput, ignoreRemoval};

// True once a client can connect to the socket and the compositor announces an output.
bool serving(const std::string& runtimeDir, const std::string& socket) {
    const std::string path = runtimeDir + "/" + socket;
    wl_display* display = wl_display_connect(path.c_str());
    if (!display) return false;
    int outputs = 0;
    wl_registry* registry = wl_display_get_registry(display);
    wl_registry_add_listener(registry, &COUNT_OUTPUTS, &outputs);
    // The roundtrip returns only after the compositor has answered get_registry, so `outputs`
    // counts every output announced at connect time. A negative result means the connection
    // failed.
    const bool answered = wl_display_roundtrip(display) >= 0;
    wl_registry_destroy(registry);
    wl_display_disconnect(display);
    // A compositor that accepts connections but has no output yet gives answered true and outputs
    // 0, so start() keeps polling.
    return answered && outputs > 0;
}

}  // namespace

HeadlessCompositor::HeadlessCompositor(const std::vector<std::string>& argv,
                                       const std::map<std::string, std::string>& env,
                                       const std::map<std::string, std::string>& files, uid_t uid,
                                       milliseconds startLimit, const std::vector<std::string>& view) {
    // Sway uses the protected default constructor instead and calls start() only after checking
    // its release root.
    start(argv, env, files, uid, startLimit, view);
}

void HeadlessCompositor::start(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                               const std::map<std::string, std::string>& files, uid_t uid, milliseconds startLimit,
                               const std::vector<std::string>& view) {
    // Only root can switch users; otherwise `uid` is ignored, and the group reuses the uid's
    // number (for example 65534 for both).
    const bool root = geteuid() == 0;
    uid_ = root ? uid : geteuid();
    const gid_t gid = root ? static_cast<gid_t>(uid) : getegid();

    std::string dir = (std::filesystem::temp_directory_path() / "velm-test-XXXXXX").string();
    // mkdtemp rewrites the XXXXXX inside dir's own buffer, so on success `dir` holds the real
    // name.
    if (!mkdtemp(dir.data())) {
        error_ = "cannot make a runtime directory";
        return;
    }
    runtimeDir_ = dir;
    noteTestFolder(runtimeDir_);
    for (const auto& [name, content] : files) std::ofstream(runtimeDir_ + "/" + name) << content;
    // runtimeDir_ is already set at this point, so on failure the destructor's stop() still
    // removes the directory.
    if (root && chown(runtimeDir_.c_str(), uid_, gid) != 0) {
        error_ = "cannot hand the runtime directory to uid " + std::to_string(uid_);
        return;
    }
    chmod(runtimeDir_.c_str(), 0700);

    // In a view the user is changed inside it, where the view's setpriv runs.
    const bool dropHere = root && view.empty();
    std::vector<std::string> args = view;
    // As root with a view, args becomes: view..., setpriv --reuid=U --regid=G --clear-groups --,
    // then argv.
    if (root && !view.empty())
        args.insert(args.end(), {"/usr/bin/setpriv", "--reuid=" + std::to_string(uid_),
                                 "--regid=" + std::to_string(gid), "--clear-groups", "--"});
    args.insert(args.end(), argv.begin(), argv.end());
    // This replaces the parent's environment entirely; HOME points at the runtime directory too.
    std::vector<std::string> envs = {"PATH=/usr/local/bin:/usr/bin:/bin", "HOME=" + runtimeDir_,
                                     "XDG_RUNTIME_DIR=" + runtimeDir_};
    for (const auto& [name, value] : env) envs.push_back(name + "=" + value);
    const auto argp = pointers(args);
    const auto envp = pointers(envs);
    // The log is opened before fork so that, when root, fchown can give it to uid_. CLOEXEC keeps
    // this descriptor out of the exec, while the child's dup2 copies on 1 and 2 carry no such
    // flag.
    const int log = open(logPath().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (log >= 0 && root) fchown(log, uid_, gid);

    pid_ = fork();
    if (pid_ < 0) {
        error_ = "fork failed";
        if (log >= 0) close(log);
        return;
    }
    if (pid_ == 0) {
        // Leading its own group lets stop() signal -pid_ and reach everything the compositor
        // spawned; PDEATHSIG kills it if the test process dies first.
        setpgid(0, 0);
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        const int devnull = open("/dev/null", O_RDONLY);
        if (devnull >= 0) dup2(devnull, 0);
        if (log >= 0) {
            dup2(log, 1);
            dup2(log, 2);
        }
        // Groups, then gid, then uid last: once the uid is dropped, the groups could no longer be
        // changed. Exit code 126 marks a failed drop or chdir, and 127 a failed exec; the parent
        // reports either one as "ended at start".
        if (dropHere && (setgroups(0, nullptr) != 0 || setresgid(gid, gid, gid) != 0 || setresuid(uid_, uid_, uid_) != 0))
            _exit(126);
        if (chdir(runtimeDir_.c_str()) != 0) _exit(126);
        execvpe(argp[0], argp.data(), envp.data());
        _exit(127);
    }
    if (log >= 0) close(log);

    // With the default 20 s limit, this probes about every 10 ms plus the probe's own time until
    // the socket answers or the child exits.
    const auto deadline = Clock::now() + startLimit;
    while (Clock::now() < deadline) {
        // Clearing pid_ after the reap keeps stop() from signalling a group whose number may since
        // have been reused. runtimeDir_ and the log remain until stop().
        if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
            pid_ = -1;
            error_ = argv.front() + " ended at start (is it installed?); see its log";
            return;
        }
        const std::string found = findSocket(runtimeDir_);
        if (!found.empty() && serving(runtimeDir_, found)) {
            socket_ = found;
            return;
        }
        std::this_thread::sleep_for(milliseconds(10));
    }
    error_ = argv.front() + " did not start serving in time";
    // stop() also removes the runtime directory, the log included.
    stop();
}

HeadlessCompositor::~HeadlessCompositor() { stop(); }

std::map<std::string, std::optional<std::string>> HeadlessCompositor::clientEnv() const {
    return {{"WAYLAND_DISPLAY", socket_}, {"XDG_RUNTIME_DIR", runtimeDir_}, {"DISPLAY", std::nullopt}};
}

void HeadlessCompositor::stop() {
    if (pid_ > 0) {
        // The compositor leads its own process group, with the clients it spawned.
        kill(-pid_, SIGTERM);
        if (!reapWithin(pid_, std::chrono::seconds(5))) {
            kill(-pid_, SIGKILL);
            reapWithin(pid_, std::chrono::seconds(5));
        }
        pid_ = -1;
    }
    if (!runtimeDir_.empty()) {
        // The clients of the session too, whose group is their own (the keepers).
        endProcesses(processesUsing(runtimeDir_));
        std::error_code ec;
        // Removal errors are ignored. Clearing the path makes a repeated stop() skip this block.
        std::filesystem::remove_all(runtimeDir_, ec);
        runtimeDir_.clear();
    }
    // With socket_ empty, ok() is false after any stop().
    socket_.clear();
}

namespace {

// Output names follow the vector's index from 1. For example, {1280x800 at 0,0 scale 1} gives
// "output HEADLESS-1 mode 1280x800 position 0 0 scale 1 transform normal".
std::string swayConfig(const std::vector<OutputSpec>& outputs, const std::string& layout, bool frames) {
    std::ostringstream config;
    config << "xwayland disable\n";
    for (std::size_t i = 0; i < outputs.size(); ++i) {
        const OutputSpec& o = outputs[i];
        config << "output HEADLESS-" << i + 1 << " mode " << o.width << "x" << o.height << " position " << o.x << " "
               << o.y << " scale " << o.scale << " transform " << o.transform << "\n";
    }
    if (!layout.empty()) config << "input type:keyboard xkb_layout " << layout << "\n";
    if (!frames) config << "default_border none\ndefault_floating_border none\n";
    config << "focus_follows_mouse no\n";
    return config.str();
}

// WLR_HEADLESS_OUTPUTS equals outputs.size(), so each HEADLESS-N line in the config names an
// output that exists.
std::map<std::string, std::string> swayEnv(std::size_t outputs) {
    return {{"WLR_BACKENDS", "headless"},
            {"WLR_LIBINPUT_NO_DEVICES", "1"},
            {"WLR_RENDERER", "pixman"},
            {"WLR_HEADLESS_OUTPUTS", std::to_string(outputs)}};
}

}  // namespace

Sway::Sway(int width, int height, uid_t uid)
    : Sway({OutputSpec{width, height}}, "", Release::debian12, uid) {}

Sway::Sway(const std::vector<OutputSpec>& outputs, const std::string& layout, Release release, uid_t uid, bool frames)
    : outputs_(outputs) {
    const ReleaseRoot root(release);
    // If either check fails, start() is never called, so pid_ stays -1 and ok() is false.
    if (!root.error().empty()) error_ = root.error();
    else if (!root.has("sway")) error_ = "sway is not installed" + std::string(root.host() ? "" : " in " + root.dir());
    else
        start({"sway", "-c", "sway.config"}, swayEnv(outputs.size()), {{"sway.config", swayConfig(outputs, layout, frames)}},
              uid, std::chrono::seconds(20), root.view());
    // Only a running sway with two or more outputs needs its focus moved back.
    if (!ok() || outputs.size() < 2) return;
    // sway focuses the output it added last; the first one is the primary, where
    // windows that ask for no output of their own go, as elsewhere.
    if (message({"focus", "output", "HEADLESS-1"}).exitCode != 0) {
        error_ = "cannot focus sway's first output";
        stop();
    }
}

Captured Sway::message(const std::vector<std::string>& args) const {
    std::string ipc;
    std::error_code ec;
    // If several entries start with sway-ipc., the last one iterated is used.
    for (const auto& entry : std::filesystem::directory_iterator(runtimeDir_, ec))
        if (entry.path().filename().string().starts_with("sway-ipc.")) ipc = entry.path().string();
    std::vector<std::string> argv = {"/usr/bin/swaymsg", "-s", ipc};
    argv.insert(argv.end(), args.begin(), args.end());
    return runCaptured({argv, {}, {}, std::chrono::seconds(10)});
}

}  // namespace velm::test
