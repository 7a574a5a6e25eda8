/*
 * Runs headless Wayland desktops, Mutter or KWin, for GUI tests, each in a private runtime
 * directory with its own session bus and PipeWire. HeadlessDesktop builds an environment that
 * points every session folder below that directory. startBase starts the bus and then PipeWire.
 * startCompositor adds the compositor and only then publishes WAYLAND_DISPLAY and
 * XDG_CURRENT_DESKTOP, before startDevices runs last. A failed step leaves its reason in error_,
 * the subclass constructors then call stop, and tests skip on that error; ReportWindow reads its
 * window's log through a cursor so each report line is consumed once.
 */
#include "headless_desktops.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "picture.h"

namespace velm::test {

namespace {

// Ends every process below `root`. A compositor in a view runs below the view's
// own process as another user, which clears the parent-death signal the view
// gives it: without this it would outlive the view.
void endDescendants(pid_t root) {
    // Walks the tree depth-first through the /proc children lists; `root` itself never enters
    // `found`, so it is not killed here.
    std::vector<pid_t> pending{root}, found;
    while (!pending.empty()) {
        const pid_t p = pending.back();
        pending.pop_back();
        // This file lists only the main thread's children; a process that has already exited
        // yields a failed stream and adds nothing.
        std::ifstream children("/proc/" + std::to_string(p) + "/task/" + std::to_string(p) + "/children");
        for (pid_t child; children >> child;) {
            found.push_back(child);
            pending.push_back(child);
        }
    }
    // Killing only after the whole walk keeps children from being reparented away from a dead
    // parent before they are found.
    for (const pid_t p : found) kill(p, SIGKILL);
}

using std::chrono::milliseconds;

// Tests existence only; the path need not be readable.
bool exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

std::string readFile(const std::string& path) {
    std::ifstream in(path);
    // A missing or unreadable file gives an empty string.
    return {std::istreambuf_iterator<char>(in), {}};
}

// Only these three folders count, not $PATH, so a program installed elsewhere reads as missing.
bool onPath(const std::string& name) {
    for (const char* dir : {"/usr/bin/", "/usr/sbin/", "/bin/"})
        if (access((std::string(dir) + name).c_str(), X_OK) == 0) return true;
    return false;
}

}  // namespace

// Polls every 10 ms; the condition is checked before the deadline, so a condition already true
// returns true even with a zero limit.
bool eventually(const std::function<bool()>& condition, milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(milliseconds(10));
    }
    return true;
}

namespace {

// A nullopt value unsets the variable, which is how a variable absent before is removed again on
// restore.
void apply(const Env& env) {
    for (const auto& [name, value] : env) {
        if (value) setenv(name.c_str(), value->c_str(), 1);
        else unsetenv(name.c_str());
    }
}

}  // namespace

// Old values are saved before any are changed, so the destructor puts back exactly what was there.
ScopedEnv::ScopedEnv(const Env& env) {
    for (const auto& [name, value] : env) {
        const char* old = std::getenv(name.c_str());
        saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    apply(env);
}

ScopedEnv::~ScopedEnv() { apply(saved_); }

// The runtime directory is made private; the group id is taken as the same number as the user id.
HeadlessDesktop::HeadlessDesktop(std::optional<uid_t> user) : user_(user) {
    chmod(runtime_.path().c_str(), 0700);
    if (user_ && chown(runtime_.path().c_str(), *user_, static_cast<gid_t>(*user_)) != 0)
        error_ = "cannot hand the runtime directory to uid " + std::to_string(*user_);
    // A failed chown only records error_; startBase refuses to go on when error_ is set.
    const std::string& rt = runtime_.path();
    // Everything the session's programs write goes below the runtime directory.
    env_ = {{"XDG_RUNTIME_DIR", rt},
            {"HOME", rt},
            {"XDG_CONFIG_HOME", rt + "/config"},
            {"XDG_CACHE_HOME", rt + "/cache"},
            {"XDG_DATA_HOME", rt + "/data"},
            {"XDG_STATE_HOME", rt + "/state"},
            {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + rt + "/bus"},
            {"DISPLAY", std::nullopt},
            {"WAYLAND_DISPLAY", std::nullopt},
            {"XDG_CURRENT_DESKTOP", std::nullopt},
            {"PIPEWIRE_REMOTE", std::nullopt}};
}

HeadlessDesktop::~HeadlessDesktop() { stop(); }

// With a user, the command runs through setpriv as that uid and gid with no extra groups, e.g. uid
// 1000 and {"pipewire"} give {"/usr/bin/setpriv", "--reuid=1000", "--regid=1000",
// "--clear-groups", "--", "pipewire"}.
std::vector<std::string> HeadlessDesktop::asUser(std::vector<std::string> argv) const {
    if (!user_) return argv;
    const std::string id = std::to_string(*user_);
    argv.insert(argv.begin(), {"/usr/bin/setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups", "--"});
    return argv;
}

// Tears down in the reverse of start order; each reset of an empty pointer does nothing, so this
// also serves after a failed start and from the destructor.
void HeadlessDesktop::stop() {
    devices_.reset();
    // Descendants are ended while the compositor's pid is still known, before its Background is
    // released.
    if (compositor_ && compositor_->pid() > 0) endDescendants(compositor_->pid());
    compositor_.reset();
    wireplumber_.reset();
    pipewire_.reset();
    bus_.reset();
}

// Every required program is checked first so a missing one gives a clear skip reason instead of a
// timeout.
bool HeadlessDesktop::startBase(const std::vector<std::string>& programs) {
    if (!error_.empty()) return false;
    for (const auto& program : programs) {
        if (!onPath(program)) {
            error_ = program + " is not installed";
            return false;
        }
    }
    const std::string& rt = runtime_.path();
    bus_ = std::make_unique<Background>(
        asUser({"dbus-daemon", "--session", "--nofork", "--nopidfile", "--address=unix:path=" + rt + "/bus"}), env_,
        rt + "/bus.log");
    // The socket file appearing is taken as the bus listening; the comma expression records the
    // reason and returns false.
    if (!eventually([&] { return exists(rt + "/bus"); })) return error_ = "the session bus did not start", false;
    pipewire_ = std::make_unique<Background>(asUser({"pipewire"}), env_, rt + "/pipewire.log");
    // PipeWire is ready once its pipewire-0 socket shows in XDG_RUNTIME_DIR.
    if (!eventually([&] { return exists(rt + "/pipewire-0"); })) return error_ = "PipeWire did not start", false;
    return true;
}

// `view` is a wrapper command prefix; the setpriv part is appended after it, so the user switch
// happens inside the view.
bool HeadlessDesktop::startCompositor(const std::vector<std::string>& argv, const std::string& socket,
                                      const std::string& busName, const std::string& desktopName,
                                      std::vector<std::string> view) {
    const std::string& rt = runtime_.path();
    const auto own = asUser(argv);
    view.insert(view.end(), own.begin(), own.end());
    compositor_ = std::make_unique<Background>(view, env_, rt + "/compositor.log");
    // Up means both the Wayland socket exists and the compositor owns `busName` on the session
    // bus, within 20 s, each busctl call limited to 5 s.
    const bool up = eventually(
        [&] {
            if (!exists(rt + "/" + socket)) return false;
            const auto c = runCaptured({asUser({"/usr/bin/busctl", "--user", "list", "--no-legend"}), env_, {}, std::chrono::seconds(5)});
            return c.out.find(busName) != std::string::npos;
        },
        std::chrono::seconds(20));
    if (!up) return error_ = argv[0] + " did not start (see " + rt + "/compositor.log)", false;
    // Set only once the compositor is up, so the bus and PipeWire never see them, while devices
    // and later windows do.
    env_["WAYLAND_DISPLAY"] = socket;
    env_["XDG_CURRENT_DESKTOP"] = desktopName;
    return true;
}

bool HeadlessDesktop::startDevices(const std::string& program) {
    const std::string log = runtime_.path() + "/devices.log";
    devices_ = std::make_unique<Background>(asUser({program}), env_, log);
    // The devices program signals success by starting its log with "ready"; otherwise the whole
    // log becomes the error.
    if (eventually([&] { return readFile(log).rfind("ready", 0) == 0; })) return true;
    error_ = "no keyboard and mouse in the headless session: " + readFile(log);
    return false;
}

// Each failed step calls stop so nothing is left running, and error_ stays for the test to skip
// on.
HeadlessMutter::HeadlessMutter(std::optional<uid_t> user, Devices devices) : HeadlessDesktop(user) {
    if (!startBase({"dbus-daemon", "pipewire", "wireplumber", "mutter", "pw-cli", "busctl"})) {
        stop();
        return;
    }
    const std::string& rt = runtime_.path();
    wireplumber_ = std::make_unique<Background>(asUser({"wireplumber"}), env_, rt + "/wireplumber.log");
    // WirePlumber counts as running only once PipeWire lists it as a client.
    const bool managed = eventually(
        [&] {
            const auto c = runCaptured({asUser({"/usr/bin/pw-cli", "ls", "Client"}), env_, {}, std::chrono::seconds(5)});
            return c.out.find("WirePlumber") != std::string::npos;
        },
        std::chrono::seconds(10));
    if (!managed) {
        error_ = "WirePlumber did not join PipeWire";
        stop();
        return;
    }
    // A window zooms in as it maps; input during that lands scaled.
    env_["MUTTER_DEBUG_DISABLE_ANIMATIONS"] = "1";
    // The 1280x800 virtual monitor is the size expectPictureOfScreen checks.
    if (!startCompositor({"mutter", "--headless", "--wayland", "--no-x11", "--virtual-monitor", "1280x800"}, "wayland-0",
                         "org.gnome.Mutter.ScreenCast", "GNOME")) {
        stop();
        return;
    }
    if (devices == Devices::standing && !startDevices(binDir() + "/velm_test_mutter_devices")) stop();
}

// Writes a Plasma menu file under `configHome` and returns the variable that makes menu lookups
// read it.
Env plasmaMenu(const std::string& configHome) {
    std::filesystem::create_directories(configHome + "/menus");
    // Plasma's own menu sorts entries into submenus by category; entries no
    // submenu takes, ours among them, land in its catch-all "Applications".
    std::ofstream(configHome + "/menus/plasma-applications.menu")
        << "<!DOCTYPE Menu PUBLIC \"-//freedesktop//DTD Menu 1.0//EN\"\n"
           "  \"http://www.freedesktop.org/standards/menu-spec/1.0/menu.dtd\">\n"
           "<Menu>\n"
           "  <Name>Applications</Name>\n"
           "  <DefaultAppDirs/>\n"
           "  <DefaultDirectoryDirs/>\n"
           "  <Menu>\n"
           "    <Name>Applications</Name>\n"
           "    <OnlyUnallocated/>\n"
           "    <Include><Not><And><Category>Core</Category><Not><Category>KDE</Category></Not></And></Not></Include>\n"
           "  </Menu>\n"
           "  <Menu>\n"
           "    <Name>System</Name>\n"
           "    <Include><Category>Settings</Category><Category>System</Category></Include>\n"
           "  </Menu>\n"
           "  <DefaultMergeDirs/>\n"
           "</Menu>\n";
    // With this prefix, menu lookups read plasma-applications.menu, the file written above.
    return {{"XDG_MENU_PREFIX", "plasma-"}};
}

// One hidden entry per program, named by its file name, e.g. "/b/screencapture" gives
// velm-test-screencapture.desktop with Exec=/b/screencapture; the keys ask KWin for fake input and
// the screenshot interface.
void writeKWinEntries(const std::string& applicationsDir, const std::vector<std::string>& programs) {
    std::filesystem::create_directories(applicationsDir);
    for (const auto& program : programs) {
        const std::string name = std::filesystem::path(program).filename().string();
        std::ofstream(applicationsDir + "/velm-test-" + name + ".desktop")
            << "[Desktop Entry]\nType=Application\nName=" << name << "\nExec=" << program
            << "\nNoDisplay=true\nX-KDE-Wayland-Interfaces=org_kde_kwin_fake_input\n"
               "X-KDE-DBUS-Restricted-Interfaces=org.kde.KWin.ScreenShot2\n";
    }
}

HeadlessKWin::HeadlessKWin(std::vector<std::string> entries, std::optional<uid_t> user,
                           const std::map<std::string, std::string>& installed, Devices devices)
    : HeadlessDesktop(user) {
    const std::string devicesProgram = binDir() + "/velm_test_kwin_devices";
    // The devices program needs its own entry for KWin to grant it fake input.
    if (devices == Devices::standing) entries.push_back(devicesProgram);
    if (!startBase({"dbus-daemon", "pipewire", "kwin_wayland", "busctl"})) {
        stop();
        return;
    }
    const std::string& rt = runtime_.path();
    // These entries land in XDG_DATA_HOME/applications, where KWin looks them up.
    writeKWinEntries(rt + "/data/applications", entries);
    // A copy carries no file capability; the sandbox refuses to run one that does.
    const std::string kwin = rt + "/kwin_wayland";
    std::error_code ec;
    std::filesystem::copy_file("/usr/bin/kwin_wayland", kwin, ec);
    if (ec) {
        error_ = "cannot copy kwin_wayland: " + ec.message();
        stop();
        return;
    }
    // The menu variables join env_ before the compositor starts so KWin and its children read
    // them.
    for (const auto& [name, value] : plasmaMenu(rt + "/config")) env_[name] = value;
    // KWin writes below its data and config folders too.
    if (user_)
        for (const auto& dir : {rt + "/data", rt + "/data/applications", rt + "/config", rt + "/config/menus"})
            if (chown(dir.c_str(), *user_, static_cast<gid_t>(*user_)) != 0) error_ = "cannot hand " + dir + " over";
    std::vector<std::string> view;
    // `installed` maps each install path to the built file shown there.
    if (!installed.empty()) {
        // Running bwrap to mount over system paths here needs root.
        if (geteuid() != 0) {
            error_ = "KWin sees programs at installed paths only when the test runs as root";
            stop();
            return;
        }
        // A fresh folder over each installed path's folder, never a file made on the host.
        view = {"bwrap", "--dev-bind", "/", "/", "--die-with-parent"};
        // All tmpfs mounts come before all binds, so two files sharing a folder are not hidden by
        // a second tmpfs.
        for (const auto& [path, built] : installed)
            view.insert(view.end(), {"--tmpfs", std::filesystem::path(path).parent_path().string()});
        for (const auto& [path, built] : installed) view.insert(view.end(), {"--ro-bind", built, path});
        view.push_back("--");
    }
    // On a failed compositor start the || skips starting devices and goes straight to stop.
    if (!startCompositor({kwin, "--virtual", "--width", "1280", "--height", "800", "--socket", "wayland-k",
                          "--no-lockscreen", "--no-global-shortcuts", "--no-kactivities"},
                         "wayland-k", "org.kde.KWin.ScreenShot2", "KDE", view) ||
        (devices == Devices::standing && !startDevices(devicesProgram)))
        stop();
}

// GTEST_SKIP returns from this method, so no window is made for a desktop that failed.
void OnADesktop::start(std::unique_ptr<HeadlessDesktop> desktop) {
    desktop_ = std::move(desktop);
    if (!desktop_->error().empty()) GTEST_SKIP() << desktop_->error();
    window_ = std::make_unique<ReportWindow>(desktop_->env(), "#20c040");
    ASSERT_TRUE(window_->ready()) << "the report window did not come up";
}

// The helper always runs as the test's own user, with the desktop's environment and a 20 s limit.
Captured OnADesktop::helper(std::vector<std::string> args) const {
    args.insert(args.begin(), binDir() + "/velm-gui-helper");
    return runCaptured({args, desktop_->env(), {}, std::chrono::seconds(20)});
}

// With `put` the text is written and nullopt returned; without it the clipboard is read, and a
// failed read returns a message in parentheses rather than nullopt.
std::optional<std::string> mutterClipboard(const HeadlessDesktop& mutter, const std::optional<std::string>& put) {
    std::vector<std::string> argv = {binDir() + "/velm_test_mutter_clipboard"};
    if (put) argv.push_back(*put);
    const auto r = runCaptured({mutter.asUser(argv), mutter.env(), {}, std::chrono::seconds(10)});
    if (put) return std::nullopt;
    if (r.exitCode != 0) return "(no clipboard: " + r.err + ")";
    return r.out;
}

std::optional<std::string> kwinClipboard(const HeadlessDesktop& kwin, const std::optional<std::string>& put) {
    // wl-copy leaves a server behind; it must not hold our pipes open.
    std::vector<std::string> argv = {"/bin/sh", "-c", "exec wl-paste -n"};
    // The text goes in as $1, so no quoting of it by the shell is needed.
    if (put) argv = {"/bin/sh", "-c", "exec wl-copy -- \"$1\" >/dev/null 2>&1", "sh", *put};
    const auto r = runCaptured({kwin.asUser(argv), kwin.env(), {}, std::chrono::seconds(10)});
    if (put) return std::nullopt;
    return r.out;
}

// The built programs that need KWin entries to be granted fake input and screenshots.
std::vector<std::string> builtProgramsWithEntries() {
    return {binDir() + "/velm-gui-helper", binDir() + "/screencapture"};
}

// The picture is written to a temporary folder that is removed when `dir` goes.
void expectScreenShows(const Env& env, std::array<int, 3> colour) {
    TempDir dir;
    const std::string out = dir.path() + "/screen.png";
    const auto r = runCaptured({{binDir() + "/screencapture", "-x", "-t", "png", out}, env, {}, std::chrono::seconds(20)});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    expectPictureOfScreen(out, colour);
}

// Checks the full 1280x800 size and one sample pixel at (900, 200) against the expected colour.
void expectPictureOfScreen(const std::string& path, std::array<int, 3> colour) {
    const auto picture = readPng(path);
    ASSERT_TRUE(picture) << path;
    EXPECT_EQ(picture->width, 1280);
    EXPECT_EQ(picture->height, 800);
    EXPECT_EQ(picture->at(900, 200), colour);
}

// Initialising log_ from dir_ relies on dir_ being declared before log_.
ReportWindow::ReportWindow(const Env& env, const std::string& colour, const std::vector<std::string>& runAs)
    : log_(dir_.path() + "/report.log") {
    Env e = env;
    // On Wayland natively, unless the caller asks for another platform.
    e.emplace("QT_QPA_PLATFORM", "wayland");
    // `runAs` is a command prefix placed before the report window program.
    std::vector<std::string> argv = runAs;
    argv.insert(argv.end(), {binDir() + "/velm_test_report_window", colour});
    process_ = std::make_unique<Background>(argv, e, log_);
}

// Rereads the whole log each call, so lines written since the last call are included.
std::vector<std::string> ReportWindow::lines() const {
    std::ifstream in(log_);
    std::vector<std::string> out;
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

std::string ReportWindow::said() const {
    std::string text = "\nthe window said:";
    for (const auto& l : lines()) text += "\n  " + l;
    return text;
}

// The trailing space keeps it from matching a line that merely begins with "ready".
bool ReportWindow::ready(milliseconds limit) { return line("ready ", limit).has_value(); }

// Searches only lines after seen_ and moves seen_ past the match, so lines skipped before it are
// consumed too, e.g. lines {"ready 1", "text a", "text b"} with seen_ 0 and prefix "text " give
// "text a" and seen_ 2; on timeout it returns nullopt and seen_ stays.
std::optional<std::string> ReportWindow::line(const std::string& prefix, milliseconds limit) {
    std::optional<std::string> found;
    eventually(
        [&] {
            const auto all = lines();
            for (std::size_t i = seen_; i < all.size(); ++i) {
                if (all[i].rfind(prefix, 0) == 0) {
                    found = all[i];
                    seen_ = i + 1;
                    return true;
                }
            }
            return false;
        },
        limit);
    return found;
}

// Marks every line written so far as seen, so the next line() call matches only newer ones.
void ReportWindow::clear() { seen_ = lines().size(); }

}  // namespace velm::test
