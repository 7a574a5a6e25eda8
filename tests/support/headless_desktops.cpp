#include "headless_desktops.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <algorithm>

#include <nlohmann/json.hpp>

#include "desktops/gnome/clipboard_keeper.h"
#include "desktops/wayland/keeper.h"
#include "files.h"
#include "procs.h"

namespace velm::test {

namespace {

using std::chrono::milliseconds;

bool onPath(const std::string& name) {
    for (const char* dir : {"/usr/bin/", "/usr/sbin/", "/bin/"})
        if (access((std::string(dir) + name).c_str(), X_OK) == 0) return true;
    return false;
}

// The bwrap arguments that put each of `files` (path in the view -> the file
// that stands there) at its path in a view over `root`, changing nothing of
// the root itself: each path's nearest folder that the root has is fresh in
// the view (one below another fresh one is in it).
std::vector<std::string> freshFolders(const ReleaseRoot& root, const std::map<std::string, std::string>& files) {
    std::vector<std::string> folders;
    for (const auto& [path, file] : files) {
        auto folder = std::filesystem::path(path).parent_path();
        while (!std::filesystem::exists(root.path(folder.string()))) folder = folder.parent_path();
        folders.push_back(folder.string());
    }
    std::sort(folders.begin(), folders.end());
    std::vector<std::string> args;
    std::string last;
    for (const auto& f : folders) {
        if (!last.empty() && (f == last || f.starts_with(last + "/"))) continue;
        args.insert(args.end(), {"--tmpfs", f});
        last = f;
    }
    for (const auto& [path, file] : files) args.insert(args.end(), {"--ro-bind", file, path});
    return args;
}

// What a Plasma session gives KWin to find desktop entries by (see
// HeadlessKWin): Plasma's applications menu, written below `configHome` (the
// session's XDG_CONFIG_HOME), and the variable KWin is started with.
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
    return {{"XDG_MENU_PREFIX", "plasma-"}};
}

// Writes into `applicationsDir` an entry for each of `programs` that asks
// KWin for fake input and screenshots.
void writeKWinEntries(const std::string& applicationsDir, const std::vector<std::string>& programs) {
    std::filesystem::create_directories(applicationsDir);
    for (std::size_t i = 0; i < programs.size(); ++i) {
        const std::string& program = programs[i];
        const std::string name = std::filesystem::path(program).filename().string();
        // Numbered: one program may stand at two paths (built and installed).
        std::ofstream(applicationsDir + "/velm-test-" + std::to_string(i) + "-" + name + ".desktop")
            << "[Desktop Entry]\nType=Application\nName=" << name << "\nExec=" << program
            << "\nNoDisplay=true\nX-KDE-Wayland-Interfaces=org_kde_kwin_fake_input\n"
               "X-KDE-DBUS-Restricted-Interfaces=org.kde.KWin.ScreenShot2\n";
    }
}

// Mutter names its Xwayland's display in its log and keeps the cookie in the
// runtime folder.
std::optional<Env> mutterXwayland(const std::string& runtimeDir) {
    std::string display, cookie;
    eventually([&] {
        const std::string log = readFile(runtimeDir + "/compositor.log");
        const auto at = log.find("Using public X11 display ");
        if (at != std::string::npos) display = log.substr(at + 25, log.find_first_of(",\n", at) - at - 25);
        for (const auto& entry : std::filesystem::directory_iterator(runtimeDir))
            if (entry.path().filename().string().rfind(".mutter-Xwaylandauth.", 0) == 0) cookie = entry.path();
        return !display.empty() && !cookie.empty();
    });
    if (display.empty() || cookie.empty()) return std::nullopt;
    return Env{{"DISPLAY", display}, {"XAUTHORITY", cookie}};
}

// The session's clipboard through velm_test_mutter_clipboard.
std::optional<std::string> mutterClipboard(const HeadlessDesktop& mutter, const std::optional<std::string>& put) {
    std::vector<std::string> argv = {binDir() + "/velm_test_mutter_clipboard"};
    if (put) argv.push_back(*put);
    const auto r = runCaptured({mutter.asUser(argv), mutter.env(), {}, std::chrono::seconds(10)});
    if (put) return std::nullopt;
    if (r.exitCode != 0) return "(no clipboard: " + r.err + ")";
    return r.out;
}

// The session's clipboard through wl-clipboard's tools, which KWin and sway
// serve by data control.
std::optional<std::string> kwinClipboard(const HeadlessDesktop& kwin, const std::optional<std::string>& put) {
    // wl-copy leaves a server behind; it must not hold our pipes open.
    std::vector<std::string> argv = {"/bin/sh", "-c", "exec wl-paste -n"};
    if (put) argv = {"/bin/sh", "-c", "exec wl-copy -- \"$1\" >/dev/null 2>&1", "sh", *put};
    const auto r = runCaptured({kwin.asUser(argv), kwin.env(), {}, std::chrono::seconds(10)});
    if (!put) return r.out;
    // wl-copy may offer the text only after it has gone to the background.
    eventually([&] { return kwinClipboard(kwin, std::nullopt) == *put; });
    return std::nullopt;
}

// The end of a program's log, for the reason a session did not start.
std::string lastLines(const std::string& log) {
    const auto lines = readLines(log);
    std::string text;
    for (std::size_t i = lines.size() > 40 ? lines.size() - 40 : 0; i < lines.size(); ++i) text += "\n  " + lines[i];
    return text;
}

// The built helper and screencapture, which KWin must know by their entries.
std::vector<std::string> builtProgramsWithEntries() {
    return {binDir() + "/velm-gui-helper", binDir() + "/screencapture"};
}

}  // namespace

HeadlessDesktop::HeadlessDesktop(Release release, DesktopSetup setup)
    : user_(setup.user), root_(release), setup_(std::move(setup)) {
    if (!root_.error().empty()) error_ = root_.error();
    chmod(runtime_.path().c_str(), 0700);
    if (error_.empty() && user_ && chown(runtime_.path().c_str(), *user_, static_cast<gid_t>(*user_)) != 0)
        error_ = "cannot hand the runtime directory to uid " + std::to_string(*user_);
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

std::vector<std::string> HeadlessDesktop::asUser(std::vector<std::string> argv) const {
    if (!user_) return argv;
    const std::string id = std::to_string(*user_);
    argv.insert(argv.begin(), {"/usr/bin/setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups", "--"});
    return argv;
}

void HeadlessDesktop::stop() {
    devices_.reset();
    // Everything started in the session carries its runtime folder, and not
    // all of it ends with what started it: PipeWire and WirePlumber outlive
    // their view, and a program run as the session's user in a view loses the
    // parent-death signal the view gives it when it changes user.
    endProcesses(processesUsing(runtime_.path()));
    sessionParts_.clear();
    compositor_.reset();
    wireplumber_.reset();
    pipewire_.reset();
    bus_.reset();
    systemBus_.reset();
}

std::vector<std::string> HeadlessDesktop::fromRoot(const std::vector<std::string>& argv,
                                                   const std::vector<std::string>& binds) const {
    auto line = root_.view(binds);
    const auto own = asUser(argv);
    line.insert(line.end(), own.begin(), own.end());
    return line;
}

bool HeadlessDesktop::startBase(const std::vector<std::string>& programs) {
    if (!error_.empty()) return false;
    // The bus and the tools the test talks to it with are this machine's.
    for (const char* tool : {"dbus-daemon", "busctl"})
        if (!onPath(tool)) return error_ = std::string(tool) + " is not installed", false;
    for (const auto& program : programs) {
        if (!root_.has(program)) {
            error_ = program + " is not installed" + (root_.host() ? "" : " in " + root_.dir());
            return false;
        }
    }
    const std::string& rt = runtime_.path();
    bus_ = std::make_unique<Background>(
        asUser({"dbus-daemon", "--session", "--nofork", "--nopidfile", "--address=unix:path=" + rt + "/bus"}), env_,
        rt + "/bus.log");
    if (!eventually([&] { return exists(rt + "/bus"); })) return error_ = "the session bus did not start", false;
    pipewire_ = std::make_unique<Background>(fromRoot({"pipewire"}), env_, rt + "/pipewire.log");
    if (!eventually([&] { return exists(rt + "/pipewire-0"); })) return error_ = "PipeWire did not start", false;
    return true;
}

bool HeadlessDesktop::onBus(const std::string& name, std::chrono::milliseconds limit) const {
    return eventually(
        [&] {
            const auto c = runCaptured(
                {asUser({"/usr/bin/busctl", "--user", "list", "--no-legend"}), env_, {}, std::chrono::seconds(5)});
            return c.out.find(name + " ") != std::string::npos;
        },
        limit);
}

bool HeadlessDesktop::startSystemBus() {
    const std::string& rt = runtime_.path();
    writeFile(rt + "/system.conf",
              "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
              "  \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
              "<busconfig><type>system</type><listen>unix:path=" + rt + "/system_bus_socket</listen>\n"
              "<policy context=\"default\"><allow user=\"*\"/><allow own=\"*\"/>"
              "<allow send_destination=\"*\"/><allow receive_sender=\"*\"/></policy></busconfig>\n");
    handOver(rt + "/system.conf");
    systemBus_ = std::make_unique<Background>(
        asUser({"dbus-daemon", "--config-file=" + rt + "/system.conf", "--nofork", "--nopidfile"}), env_,
        rt + "/system-bus.log");
    if (!eventually([&] { return exists(rt + "/system_bus_socket"); }))
        return error_ = "the session's system bus did not start", false;
    env_["DBUS_SYSTEM_BUS_ADDRESS"] = "unix:path=" + rt + "/system_bus_socket";
    return true;
}

bool HeadlessDesktop::startCompositor(const std::vector<std::string>& argv, const std::string& socket,
                                      const std::string& busName, const std::string& desktopName,
                                      std::vector<std::string> view, std::chrono::milliseconds limit) {
    const std::string& rt = runtime_.path();
    const auto own = asUser(argv);
    view.insert(view.end(), own.begin(), own.end());
    compositor_ = std::make_unique<Background>(view, env_, rt + "/compositor.log");
    const bool up = eventually([&] { return exists(rt + "/" + socket); }, limit) && onBus(busName, limit);
    if (!up) return error_ = argv[0] + " did not start (see " + rt + "/compositor.log)", false;
    env_["WAYLAND_DISPLAY"] = socket;
    env_["XDG_CURRENT_DESKTOP"] = desktopName;
    return true;
}

bool HeadlessDesktop::startDevices(const std::vector<std::string>& program) {
    const std::string log = runtime_.path() + "/devices.log";
    devices_ = std::make_unique<Background>(asUser(program), env_, log);
    if (eventually([&] { return readFile(log).rfind("ready", 0) == 0; })) return true;
    error_ = "no keyboard and mouse in the headless session: " + readFile(log);
    return false;
}

HeadlessMutter::HeadlessMutter(Devices devices, Release release, const DesktopSetup& setup, bool shell)
    : HeadlessDesktop(release, setup), shell_(shell) {
    if (!onPath("pw-cli")) error_ = "pw-cli is not installed";
    if (!startBase({"pipewire", "wireplumber", shell ? "gnome-shell" : "mutter"}) || (shell && !startSystemBus())) {
        stop();
        return;
    }
    const std::string& rt = runtime_.path();
    wireplumber_ = std::make_unique<Background>(fromRoot({"wireplumber"}), env_, rt + "/wireplumber.log");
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
    // Monitors of different scales laid out in points (Mutter's logical layout
    // mode; before Mutter 47 the experimental feature a customer turns on for
    // it), unless the row asks for device pixels.
    const bool scaled = std::any_of(setup_.outputs.begin(), setup_.outputs.end(),
                                    [](const OutputSpec& o) { return o.scale != 1.0; });
    // GSettings without dconf: a key file in the session's own folder.
    std::string settings;
    if (scaled && !setup_.pixels) settings += "[org/gnome/mutter]\nexperimental-features=['scale-monitor-framebuffer']\n";
    // GNOME Shell gives the seat the customer's input sources.
    if (shell && !setup_.layout.empty())
        settings += "[org/gnome/desktop/input-sources]\nsources=[('xkb', '" + setup_.layout + "')]\n";
    // The shell's start-up notices (no display manager to lock the screen
    // for it; a session of root's) go to its message list with no banner
    // over the top of the screen, where rows click and picture.
    if (shell) settings += "[org/gnome/desktop/notifications]\nshow-banners=false\n";
    // The shell's own animations (the overview's closing holds the pointer
    // while it plays) off, as plain Mutter's are.
    if (shell) settings += "[org/gnome/desktop/interface]\nenable-animations=false\n";
    if (!settings.empty()) {
        env_["GSETTINGS_BACKEND"] = "keyfile";
        writeFile(rt + "/config/glib-2.0/settings/keyfile", settings);
        handOver(rt + "/config");
    }
    std::vector<std::string> argv = {shell ? "gnome-shell" : "mutter", "--headless", "--wayland"};
    if (!setup_.xwayland && !shell) argv.push_back("--no-x11");
    for (const auto& o : setup_.outputs)
        argv.insert(argv.end(), {"--virtual-monitor", std::to_string(o.width) + "x" + std::to_string(o.height)});
    const bool started = shell ? startShell(argv)
                               : startCompositor(argv, "wayland-0", "org.gnome.Mutter.ScreenCast", "GNOME", root_.view());
    if (!started || !arrangeMonitors() || ((setup_.xwayland || shell) && !findXwayland()) ||
        (shell && !setup_.overview && !closeOverview() && (error_ = "GNOME Shell kept its overview shown", true))) {
        stop();
        return;
    }
    if (devices == Devices::standing && !startDevices({binDir() + "/velm_test_mutter_devices"})) stop();
}

std::optional<std::string> HeadlessMutter::clipboard(const std::optional<std::string>& put) const {
    return mutterClipboard(*this, put);
}

HeadlessKWin::HeadlessKWin(Devices devices, Release release, const DesktopSetup& setup, bool shell)
    : HeadlessDesktop(release, setup) {
    std::vector<std::string> entries = setup_.entries.value_or(builtProgramsWithEntries());
    const auto& installed = setup_.installed;
    const std::string devicesProgram = binDir() + "/velm_test_kwin_devices";
    if (devices == Devices::standing) entries.push_back(devicesProgram);
    // Plasma 5.27 has its clipboard manager as a program of its own.
    const bool klipper = shell && root_.host();
    std::vector<std::string> programs = {"pipewire", "kwin_wayland"};
    if (shell) programs.push_back("plasmashell");
    if (klipper) programs.push_back("klipper");
    if (!startBase(programs) || (shell && !startSystemBus())) {
        stop();
        return;
    }
    const std::string& rt = runtime_.path();
    writeKWinEntries(rt + "/data/applications", entries);
    // A copy carries no file capability; the sandbox refuses to run one that does.
    const std::string kwin = rt + "/kwin_wayland";
    std::error_code ec;
    std::filesystem::copy_file(root_.path("/usr/bin/kwin_wayland"), kwin, ec);
    if (ec) {
        error_ = "cannot copy kwin_wayland: " + ec.message();
        stop();
        return;
    }
    for (const auto& [name, value] : plasmaMenu(rt + "/config")) env_[name] = value;
    if (shell)
        for (const auto& [name, value] : Env{{"XDG_SESSION_TYPE", "wayland"},
                                             {"XDG_SESSION_DESKTOP", "KDE"},
                                             {"DESKTOP_SESSION", "plasmawayland"},
                                             {"KDE_FULL_SESSION", "true"},
                                             {"KDE_SESSION_VERSION", root_.host() ? "5" : "6"}})
            env_[name] = value;
    // KWin writes below its data and config folders too.
    if (user_)
        for (const auto& dir : {rt + "/data", rt + "/data/applications", rt + "/config", rt + "/config/menus"})
            if (chown(dir.c_str(), *user_, static_cast<gid_t>(*user_)) != 0) error_ = "cannot hand " + dir + " over";
    if (!setup_.layout.empty()) {
        std::filesystem::create_directories(rt + "/config");
        std::ofstream(rt + "/config/kxkbrc") << "[Layout]\nLayoutList=" << setup_.layout << "\nUse=true\n";
        handOver(rt + "/config");
    }
    // KWin knows a client by the real path of its program, which must exist
    // in KWin's own view of the files: a root's view shows the folders of
    // the programs its entries name.
    std::vector<std::string> view;
    std::vector<std::string> shown;
    for (const auto& program : entries) {
        const std::string folder = std::filesystem::path(program).parent_path().string();
        if (!installed.contains(program) && std::find(shown.begin(), shown.end(), folder) == shown.end())
            shown.push_back(folder);
    }
    if (!root_.host()) {
        view = root_.view(shown);
        view.pop_back();  // the "--", added after the installed paths
    }
    if (!installed.empty()) {
        if (geteuid() != 0) {
            error_ = "KWin sees programs at installed paths only when the test runs as root";
            stop();
            return;
        }
        if (view.empty()) view = {"/usr/bin/bwrap", "--dev-bind", "/", "/", "--die-with-parent"};
        const auto fresh = freshFolders(root_, installed);
        view.insert(view.end(), fresh.begin(), fresh.end());
    }
    if (!view.empty()) view.push_back("--");
    const OutputSpec& first = setup_.outputs.front();
    std::ostringstream scale;
    scale << first.scale;
    // KWin takes the size in logical points.
    if (!startCompositor({kwin, "--virtual", "--width", std::to_string(static_cast<int>(first.width / first.scale)),
                          "--height", std::to_string(static_cast<int>(first.height / first.scale)), "--scale",
                          scale.str(), "--output-count",
                          std::to_string(setup_.outputs.size()), "--socket", "wayland-k", "--no-lockscreen",
                          "--no-global-shortcuts", "--no-kactivities"},
                         // KWin 6 may leave out its screenshot effect; the highlight effect,
                         // loaded with the others, says that the effects are in.
                         "wayland-k", root_.host() ? "org.kde.KWin.ScreenShot2" : "org.kde.KWin.HighlightWindow",
                         "KDE", view) ||
        (devices == Devices::standing && !startDevices({devicesProgram}))) {
        stop();
        return;
    }
    const auto names = runCaptured({asUser({"/usr/bin/busctl", "--user", "list", "--no-legend"}), env_, {},
                                    std::chrono::seconds(5)});
    screenshots_ = names.out.find("org.kde.KWin.ScreenShot2 ") != std::string::npos;
    if (shell && !startPlasma(klipper)) stop();
}

bool HeadlessKWin::startPlasma(bool klipper) {
    const std::string& rt = runtime_.path();
    Env env = env_;
    // Qt's Wayland platform for the shell only: KWin 6 given it finds no display.
    env["QT_QPA_PLATFORM"] = "wayland";
    // The shell loads only with the activity manager there. The bus would
    // start this machine's for a shell of another release: the release's own
    // starts first.
    sessionParts_.push_back(std::make_unique<Background>(
        fromRoot({"/usr/lib/x86_64-linux-gnu/libexec/kactivitymanagerd"}), env, rt + "/activities.log"));
    if (!onBus("org.kde.ActivityManager", std::chrono::seconds(30)))
        return error_ = "the activity manager did not start: " + lastLines(rt + "/activities.log"), false;
    sessionParts_.push_back(std::make_unique<Background>(fromRoot({"plasmashell"}), env, rt + "/plasmashell.log"));
    if (!onBus("org.kde.plasmashell", std::chrono::seconds(60)))
        return error_ = "plasmashell did not start: " + lastLines(rt + "/plasmashell.log"), false;
    if (klipper) sessionParts_.push_back(std::make_unique<Background>(fromRoot({"klipper"}), env, rt + "/klipper.log"));
    if (!onBus("org.kde.klipper", std::chrono::seconds(60)))
        return error_ = "Plasma's clipboard manager did not start: " + lastLines(rt + (klipper ? "/klipper.log" : "/plasmashell.log")), false;
    // Plasma 5.27 maps its desktop and panel a few seconds after its names
    // are on the bus, taking the focus from a window shown before; nothing
    // on the bus says when.
    if (klipper) std::this_thread::sleep_for(std::chrono::seconds(4));
    return true;
}

void HeadlessDesktop::handOver(const std::string& path) const {
    if (!user_) return;
    const auto give = [&](const std::filesystem::path& p) {
        if (chown(p.c_str(), *user_, static_cast<gid_t>(*user_)) != 0) return;
    };
    give(path);
    std::error_code ec;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(path, ec)) give(entry.path());
}

std::optional<std::string> HeadlessDesktop::clipboard(const std::optional<std::string>& put) const {
    return kwinClipboard(*this, put);
}

std::vector<pid_t> HeadlessDesktop::keepers() const {
    std::vector<pid_t> found;
    for (const pid_t pid : processesUsing(runtimeDir())) {
        const std::string name = processName(pid);
        // The X11 keeper is a fork of the helper that keeps its name.
        if (name == helper::desktops::wayland::KEEPER_NAME || name == helper::desktops::gnome::KEEPER_NAME ||
            name == "velm-gui-helper")
            found.push_back(pid);
    }
    return found;
}

bool HeadlessMutter::findXwayland() {
    if (shell_) {
        // What the shell exported to the session, as gnome-session hands it on.
        const std::string exported = runtimeDir() + "/session.env";
        Env found;
        eventually([&] {
            for (const auto& line : readLines(exported)) {
                const auto eq = line.find('=');
                const std::string name = line.substr(0, eq);
                if (eq != std::string::npos && (name == "DISPLAY" || name == "XAUTHORITY"))
                    found[name] = line.substr(eq + 1);
            }
            return found.contains("DISPLAY") && found.contains("XAUTHORITY");
        }, std::chrono::seconds(10));
        if (!found.contains("DISPLAY")) return error_ = "GNOME Shell exported no DISPLAY to the session", false;
        for (const auto& [name, value] : found) env_[name] = value;
        return true;
    }
    const auto x = mutterXwayland(runtimeDir());
    if (!x) return error_ = "Mutter started no Xwayland", false;
    for (const auto& [name, value] : *x) env_[name] = value;
    return true;
}

bool HeadlessMutter::startShell(std::vector<std::string> argv) {
    const std::string& rt = runtime_.path();
    for (const auto& [name, value] : Env{{"XDG_SESSION_TYPE", "wayland"},
                                         {"XDG_SESSION_DESKTOP", "gnome"},
                                         {"XDG_CURRENT_DESKTOP", "GNOME"},
                                         {"GNOME_SHELL_SESSION_MODE", "user"}})
        env_[name] = value;
    // As root, the shell runs in a cgroup of a user unit, as systemd --user
    // starts it: Mutter then keeps Xwayland for the first X client.
    std::vector<std::string> view;
    if (geteuid() == 0) {
        const std::string uid = std::to_string(user_.value_or(0));
        const std::string cgroup = "/sys/fs/cgroup/unified/user.slice/user-" + uid + ".slice/user@" + uid +
                                   ".service/app.slice/velm-test-shell-" + std::to_string(getpid()) + "-" +
                                   std::filesystem::path(rt).filename().string() + ".service";
        std::error_code ec;
        if (std::filesystem::create_directories(cgroup, ec)) {
            unitCgroup_ = cgroup;
            view = {"/bin/sh", "-c", "echo $$ >" + cgroup + "/cgroup.procs && exec \"$@\"", "sh"};
        }
    }
    std::vector<std::string> standIn = {binDir() + "/velm_test_gnome_session", rt + "/session.env"};
    if (!unitCgroup_.empty()) standIn.push_back("--systemd");
    const std::string log = rt + "/session.log";
    sessionParts_.push_back(std::make_unique<Background>(asUser(standIn), env_, log));
    if (!eventually([&] { return readFile(log).rfind("ready", 0) == 0; }))
        return error_ = "the stand-in for gnome-session did not start: " + readFile(log), false;
    const auto rootView = root_.view();
    view.insert(view.end(), rootView.begin(), rootView.end());
    // The shell's start-up takes a few seconds more than plain Mutter's, and
    // ends in the overview the customer first sees.
    if (!startCompositor(argv, "wayland-0", "org.gnome.Shell", "GNOME", view, std::chrono::seconds(60))) return false;
    if (!eventually([&] { return overviewShown(); }, std::chrono::seconds(30)))
        return error_ = "GNOME Shell did not end its start-up in the overview: " + lastLines(rt + "/compositor.log"), false;
    return true;
}

HeadlessMutter::~HeadlessMutter() {
    stop();
    if (!unitCgroup_.empty()) rmdir(unitCgroup_.c_str());
}

bool HeadlessMutter::overviewShown() const {
    const auto r = runCaptured({asUser({"/usr/bin/busctl", "--user", "get-property", "org.gnome.Shell",
                                        "/org/gnome/Shell", "org.gnome.Shell", "OverviewActive"}),
                                env_, {}, std::chrono::seconds(5)});
    return r.out.find("true") != std::string::npos;
}

bool HeadlessMutter::closeOverview() const {
    // The overview shows before the shell's start-up has ended: closed at
    // once, GNOME Shell 48 and later then pass no pointer event to windows
    // at all, in about half of the sessions. Nothing on the bus says when the
    // start-up has ended.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    runCaptured({asUser({"/usr/bin/busctl", "--user", "set-property", "org.gnome.Shell", "/org/gnome/Shell",
                         "org.gnome.Shell", "OverviewActive", "b", "false"}),
                 env_, {}, std::chrono::seconds(5)});
    return eventually([&] { return !overviewShown(); });
}

std::unique_ptr<Background> HeadlessDesktop::terminal(const std::string& script, const std::string& log) const {
    // An X desktop's terminal is xterm; a Wayland one's foot, also where Xwayland runs beside it.
    const bool x11 = env_.contains("DISPLAY") && env_.at("DISPLAY") &&
                     !(env_.contains("WAYLAND_DISPLAY") && env_.at("WAYLAND_DISPLAY"));
    // The release's own terminal, as its customers have it.
    std::vector<std::string> argv = x11 ? std::vector<std::string>{"xterm", "-e", "sh", "-c", script}
                                        : std::vector<std::string>{"foot", "--", "sh", "-c", script};
    return std::make_unique<Background>(fromRoot(argv), env_, log);
}

namespace {

// Asks Mutter's DisplayConfig for its state: the monitors by connector
// ("Meta-0", ...), each with its current mode's id, and the serial to apply to.
struct MutterMonitors {
    unsigned serial = 0;
    std::vector<std::pair<std::string, std::string>> connectorAndMode;
};

std::optional<MutterMonitors> mutterMonitors(const HeadlessDesktop& mutter, const Env& env) {
    const auto r = runCaptured({mutter.asUser({"/usr/bin/busctl", "--user", "--json=short", "call",
                                               "org.gnome.Mutter.DisplayConfig", "/org/gnome/Mutter/DisplayConfig",
                                               "org.gnome.Mutter.DisplayConfig", "GetCurrentState"}),
                                env, {}, std::chrono::seconds(10)});
    const auto state = nlohmann::json::parse(r.out, nullptr, false);
    if (r.exitCode != 0 || state.is_discarded()) return std::nullopt;
    MutterMonitors found;
    const auto& data = state.at("data");
    found.serial = data.at(0).get<unsigned>();
    for (const auto& monitor : data.at(1)) {
        std::string mode;
        for (const auto& m : monitor.at(1))
            if (m.at(6).contains("is-current") && m.at(6)["is-current"].at("data").get<bool>()) mode = m.at(0);
        found.connectorAndMode.emplace_back(monitor.at(0).at(0).get<std::string>(), mode);
    }
    std::sort(found.connectorAndMode.begin(), found.connectorAndMode.end());
    return found;
}

// The same arrangement moved so that the layout starts at 0,0, as Mutter and
// X11 keep it.
std::vector<OutputSpec> fromTheOrigin(std::vector<OutputSpec> outputs) {
    int left = 0, top = 0;
    for (const auto& o : outputs) {
        left = std::min(left, o.x);
        top = std::min(top, o.y);
    }
    for (auto& o : outputs) {
        o.x -= left;
        o.y -= top;
    }
    return outputs;
}

bool sideBySide(const std::vector<OutputSpec>& outputs) {
    int x = 0;
    for (const auto& o : outputs) {
        if (o.x != x || o.y != 0) return false;
        x += o.pointsWide();
    }
    return true;
}

// DisplayConfig's number for one of sway's transform words (both Wayland's).
unsigned mutterTransform(const std::string& transform) {
    const char* const words[] = {"normal", "90", "180", "270", "flipped", "flipped-90", "flipped-180", "flipped-270"};
    for (unsigned i = 0; i < 8; ++i)
        if (transform == words[i]) return i;
    return 0;
}

std::string number(double value) {
    std::ostringstream text;
    text << value;
    return text.str();
}

}  // namespace

bool HeadlessMutter::arrangeMonitors() {
    setup_.outputs = fromTheOrigin(setup_.outputs);
    const auto& outputs = setup_.outputs;
    const bool plain = std::all_of(outputs.begin(), outputs.end(),
                                   [](const auto& o) { return o.scale == 1.0 && o.transform == "normal"; });
    if (plain && sideBySide(outputs)) return true;
    const auto state = mutterMonitors(*this, env_);
    if (!state || state->connectorAndMode.size() != outputs.size())
        return error_ = "Mutter's DisplayConfig did not list the virtual monitors", false;
    // "--" first: a position may be negative.
    std::vector<std::string> call = {"/usr/bin/busctl", "--user", "call", "--", "org.gnome.Mutter.DisplayConfig",
                                     "/org/gnome/Mutter/DisplayConfig", "org.gnome.Mutter.DisplayConfig",
                                     "ApplyMonitorsConfig", "uua(iiduba(ssa{sv}))a{sv}", std::to_string(state->serial),
                                     "1", std::to_string(outputs.size())};
    for (std::size_t i = 0; i < outputs.size(); ++i) {
        const auto& [connector, mode] = state->connectorAndMode[i];
        call.insert(call.end(), {std::to_string(outputs[i].x), std::to_string(outputs[i].y), number(outputs[i].scale),
                                 std::to_string(mutterTransform(outputs[i].transform)), i == 0 ? "true" : "false", "1",
                                 connector, mode, "0"});
    }
    call.push_back("0");
    const auto r = runCaptured({asUser(call), env_, {}, std::chrono::seconds(10)});
    if (r.exitCode != 0) return error_ = "Mutter refused the monitors' arrangement: " + r.err, false;
    return true;
}

std::optional<std::string> HeadlessKWin::terminalUnavailable() const {
    if (!root_.host()) return std::nullopt;
    return "foot 1.13 (Debian 12) dies of a division by zero on KWin's virtual outputs, whose refresh rate is 0";
}

std::optional<std::string> HeadlessKWin::edgeUnavailable() const {
    if (root_.release() != Release::debian13) return std::nullopt;
    return "KWin 6.3 puts the pointer sent to x=1280, the first column of the right output, at 1279 on the left one";
}

std::optional<std::string> HeadlessKWin::captureUnavailable() const {
    if (auto why = kwinCannotCapture(*this)) return why;
    if (screenshots_) return std::nullopt;
    return "KWin offers no ScreenShot2";
}

std::optional<std::string> kwinCannotCapture(const HeadlessDesktop& kwin) {
    // KWin 6 reads its pictures back from OpenGL only: painting with QPainter
    // it offers no ScreenShot2 (6.3) or cancels every picture (6.7).
    const auto r = runCaptured({kwin.asUser({"/usr/bin/busctl", "--user", "get-property", "org.kde.KWin", "/Compositor",
                                             "org.kde.kwin.Compositing", "compositingType"}),
                                kwin.env(), {}, std::chrono::seconds(5)});
    if (r.out.find("\"qpainter\"") == std::string::npos) return std::nullopt;
    return "KWin 6 without a GPU render node paints with QPainter and leaves out its screenshot effect";
}

HeadlessSway::HeadlessSway(Release release, const DesktopSetup& setup, Devices devices)
    : HeadlessDesktop(release, setup) {
    if (!error_.empty()) return;
    sway_ = std::make_unique<Sway>(setup_.outputs, setup_.layout, release, setup_.user.value_or(65534), setup_.frames);
    if (!sway_->ok()) {
        error_ = "no headless sway: " + sway_->error();
        return;
    }
    for (const auto& [name, value] : sway_->clientEnv()) env_[name] = value;
    env_["XDG_CURRENT_DESKTOP"] = "sway";
    // A headless sway has no keyboard and mouse of its own: stand-ins hold
    // them, the keyboard with the customer's layout.
    if (devices == Devices::standing)
        startDevices({binDir() + "/velm_test_sway_devices", setup_.layout.empty() ? "us" : setup_.layout});
}

std::optional<std::string> HeadlessSway::pointerInPictures() const {
    if (root_.release() == Release::unstable) return std::nullopt;
    return "a headless sway of wlroots before 0.19 draws its pointer into the frames it hands on to a capture";
}

bool HeadlessSway::pressOwnKey() const {
    if (!devices_) return false;
    const std::string log = runtime_.path() + "/devices.log";
    const auto typed = [&] {
        const auto lines = readLines(log);
        return std::count(lines.begin(), lines.end(), "typed");
    };
    const auto before = typed();
    return kill(devices_->pid(), SIGUSR1) == 0 && eventually([&] { return typed() > before; });
}

HeadlessX11::HeadlessX11(Release release, const DesktopSetup& setup) : HeadlessDesktop(release, setup) {
    if (!error_.empty()) return;
    if (!root_.has("Xvfb")) {
        error_ = "Xvfb is not installed" + (root_.host() ? "" : " in " + root_.dir());
        return;
    }
    setup_.outputs = fromTheOrigin(setup_.outputs);
    int width = 0, height = 0;
    for (const auto& o : setup_.outputs) {
        width = std::max(width, o.x + o.width);
        height = std::max(height, o.y + o.height);
    }
    // Another user's server asks for the cookie a display manager would
    // have written; the server reads every cookie of its file, whatever the
    // display, and the entry for its display is added once it has one.
    std::vector<std::string> extra;
    const std::string cookies = runtime_.path() + "/Xauthority";
    std::string key;
    if (user_) {
        for (const char digit : readFile("/proc/sys/kernel/random/uuid"))
            if (std::isxdigit(static_cast<unsigned char>(digit))) key += digit;
        const auto added = runCaptured({{"/usr/bin/xauth", "-q", "-f", cookies, "add", ":0", ".", key}, {}, {},
                                        std::chrono::seconds(10)});
        if (added.exitCode != 0) {
            error_ = "no xauth to make the session's cookie: " + added.err;
            return;
        }
        handOver(cookies);
        extra = {"-auth", cookies};
    }
    xvfb_ = std::make_unique<Xvfb>(width, height, 24, extra, std::chrono::seconds(15), fromRoot({}));
    if (!xvfb_->ok()) {
        error_ = xvfb_->error();
        return;
    }
    env_["DISPLAY"] = xvfb_->display();
    if (user_) {
        runCaptured({{"/usr/bin/xauth", "-q", "-f", cookies, "add", xvfb_->display(), ".", key}, {}, {},
                     std::chrono::seconds(10)});
        env_["XAUTHORITY"] = cookies;
    }
    env_["QT_QPA_PLATFORM"] = "xcb";
    const auto x = [&](std::vector<std::string> argv) {
        const auto r = runCaptured({argv, env_, {}, std::chrono::seconds(10)});
        if (r.exitCode != 0 && error_.empty()) error_ = argv[0] + " failed: " + r.err;
    };
    if (setup_.outputs.size() > 1) {
        // The first monitor takes Xvfb's one output, which then has no monitor of its own.
        for (std::size_t i = 0; i < setup_.outputs.size(); ++i) {
            const auto& o = setup_.outputs[i];
            x({"/usr/bin/xrandr", "--setmonitor", "VELM-" + std::to_string(i + 1),
               std::to_string(o.width) + "/" + std::to_string(o.width / 4) + "x" + std::to_string(o.height) + "/" +
                   std::to_string(o.height / 4) + "+" + std::to_string(o.x) + "+" + std::to_string(o.y),
               i == 0 ? "screen" : "none"});
        }
    }
    if (!setup_.layout.empty()) x({"/usr/bin/setxkbmap", "-layout", setup_.layout});
}

std::string HeadlessX11::socket() const {
    return xvfb_ ? "/tmp/.X11-unix/X" + xvfb_->display().substr(1) : std::string();
}

std::optional<std::string> HeadlessX11::clipboard(const std::optional<std::string>& put) const {
    // xclip stays to serve what it copied; it must not hold our pipes open.
    std::vector<std::string> argv = {"/bin/sh", "-c", "exec xclip -selection clipboard -o"};
    if (put) argv = {"/bin/sh", "-c", "printf %s \"$1\" | xclip -selection clipboard -i >/dev/null 2>&1", "sh", *put};
    const auto r = runCaptured({argv, env_, {}, std::chrono::seconds(10)});
    if (!put) return r.out;
    // xclip takes the selection only after it has gone to the background.
    eventually([&] { return clipboard(std::nullopt) == *put; });
    return std::nullopt;
}

namespace {

// A desktop that cannot show what was asked.
class Unavailable : public HeadlessDesktop {
public:
    explicit Unavailable(std::string why) : HeadlessDesktop(Release::debian12, {}) { error_ = std::move(why); }
};

const char* kindName(Kind kind) {
    switch (kind) {
        case Kind::x11: return "X11";
        case Kind::sway: return "Sway";
        case Kind::gnome: return "GNOME";
        case Kind::kde: return "KDE";
    }
    return "?";
}

}  // namespace

std::string DesktopSpec::name() const {
    const std::string what = !shell ? kindName(kind) : kind == Kind::gnome ? "GNOMEShell" : "Plasma";
    return what + std::string(devices == Devices::none && !shell ? "BareSeat" : "") + releaseName(release);
}

std::vector<DesktopSpec> everyDesktop(bool bareSeats, bool shells) {
    std::vector<DesktopSpec> all;
    for (const Release release : RELEASES) {
        for (const Kind kind : {Kind::x11, Kind::sway, Kind::gnome, Kind::kde}) {
            all.push_back({kind, release, Devices::standing});
            if (bareSeats && kind != Kind::x11) all.push_back({kind, release, Devices::none});
            // The whole shells with their seat as it is headless: a stand-in's
            // remote desktop session holding GNOME Shell 49's seat keeps the
            // helper's pointer from reaching windows.
            if (shells && (kind == Kind::gnome || kind == Kind::kde)) all.push_back({kind, release, Devices::none, true});
        }
    }
    return all;
}

std::optional<std::string> cannotShow(const DesktopSpec& desktop, const DesktopSetup& setup) {
    const auto& outputs = setup.outputs;
    const auto any = [&](auto condition) { return std::any_of(outputs.begin(), outputs.end(), condition); };
    const bool turned = any([](const OutputSpec& o) { return o.transform != "normal"; });
    if (setup.user && geteuid() != 0) return "a session of another user needs the test to run as root";
    if (setup.pixels && desktop.kind != Kind::gnome) return "only Mutter lays its monitors out in device pixels";
    if (setup.overview && !(desktop.kind == Kind::gnome && desktop.shell)) return "only GNOME Shell has an overview";
    switch (desktop.kind) {
        case Kind::x11:
            if (any([](const OutputSpec& o) { return o.scale != 1.0; })) return "X11 has no scale per output";
            if (turned) return "Xvfb's monitors cannot be turned";
            break;
        case Kind::kde:
            if (desktop.release != Release::debian12 && any([](const OutputSpec& o) { return o.scale != 1.0; }))
                return "KWin 6 makes its virtual outputs the size asked in points at scale 1, whatever the scale";
            if (any([&](const OutputSpec& o) {
                    return o.width != outputs.front().width || o.height != outputs.front().height ||
                           o.scale != outputs.front().scale;
                }))
                return "KWin's virtual outputs share one size and one scale";
            if (!sideBySide(outputs))
                return "KWin's virtual outputs stand side by side from 0,0, with no position of their own";
            if (turned) return "KWin's virtual outputs cannot be turned";
            break;
        case Kind::gnome:
            if (!setup.layout.empty() && !desktop.shell)
                return "plain Mutter does not apply the input sources (GNOME Shell does): a layout never reaches the seat";
            break;
        case Kind::sway:
            break;
    }
    return std::nullopt;
}

std::vector<std::string> helperWithInstalledCapture(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"/usr/bin/bwrap", "--ro-bind", "/", "/", "--tmpfs", "/usr/sbin", "--ro-bind",
                                     binDir() + "/screencapture", "/usr/sbin/screencapture", "--dev", "/dev",
                                     "--proc", "/proc", "--bind", "/tmp", "/tmp", "--",
                                     binDir() + "/velm-gui-helper"};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

DesktopSetup withInstalledCapture(DesktopSetup setup) {
    const std::string installed = "/usr/sbin/screencapture";
    setup.installed[installed] = binDir() + "/screencapture";
    setup.entries = builtProgramsWithEntries();
    setup.entries->push_back(installed);
    return setup;
}

std::unique_ptr<HeadlessDesktop> startDesktop(const DesktopSpec& desktop, const DesktopSetup& setup) {
    if (auto why = cannotShow(desktop, setup)) return std::make_unique<Unavailable>(*why);
    switch (desktop.kind) {
        case Kind::x11: return std::make_unique<HeadlessX11>(desktop.release, setup);
        case Kind::sway: return std::make_unique<HeadlessSway>(desktop.release, setup, desktop.devices);
        case Kind::gnome: return std::make_unique<HeadlessMutter>(desktop.devices, desktop.release, setup, desktop.shell);
        case Kind::kde: return std::make_unique<HeadlessKWin>(desktop.devices, desktop.release, setup, desktop.shell);
    }
    return nullptr;
}

Env qtClientEnv(const Env& session) {
    Env env = session;
    env.emplace("QT_QPA_PLATFORM", "wayland");
    return env;
}

ReportWindow::ReportWindow(const Env& env, const std::string& colour, const std::vector<std::string>& runAs,
                           const std::string& output)
    : log_(dir_.path() + "/report.log") {
    std::vector<std::string> argv = runAs;
    argv.insert(argv.end(), {binDir() + "/velm_test_report_window", colour});
    if (!output.empty()) argv.push_back(output);
    process_ = std::make_unique<Background>(argv, qtClientEnv(env), log_);
}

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

bool ReportWindow::ready(milliseconds limit) { return line("ready ", limit).has_value(); }

std::optional<std::string> ReportWindow::line(const std::string& prefix, milliseconds limit) {
    return lineOf({prefix}, limit);
}

std::optional<std::string> ReportWindow::lineOf(const std::vector<std::string>& prefixes, milliseconds limit) {
    std::optional<std::string> found;
    eventually(
        [&] {
            const auto all = lines();
            for (std::size_t i = seen_; i < all.size(); ++i) {
                for (const auto& prefix : prefixes) {
                    if (all[i].rfind(prefix, 0) != 0) continue;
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

void ReportWindow::clear() { seen_ = lines().size(); }

}  // namespace velm::test
