// One fixture per desktop the helper drives, each a private session in a fresh
// runtime folder that is also its HOME, ended with the object together with
// everything started in it: Xvfb (X11), sway, Mutter headless with its own
// session bus, PipeWire and WirePlumber (GNOME), and KWin on virtual outputs
// with its own bus and PipeWire (KDE Plasma), by default with one 1280x800
// screen. Each runs from this machine (Debian 12) or from a root of Debian 13
// or unstable (release_root.h); the helper, the test's clients and the bus
// always run from this machine.
//
// One list of them (everyDesktop) for tables that run on every desktop:
//   auto rows = ::testing::ValuesIn(everyDesktop());
//   ... desktop = startDesktop(GetParam(), setup);
//   if (!desktop->error().empty()) GTEST_SKIP() << desktop->error();
// startDesktop gives a desktop that cannot show the set-up (cannotShow) with
// that reason as its error; what a started one cannot show of a row
// (captureUnavailable, terminalUnavailable) it says too. Those reasons are the
// only reasons a row skips.
//
// What each desktop can show of a DesktopSetup:
//   X11    outputs as RandR monitors over one Xvfb screen that spans them,
//          moved so that the layout starts at 0,0 (the root window's origin);
//          no scale (X11 has none per output) and no turned output; a keyboard
//          layout through setxkbmap.
//   sway   everything: outputs with modes, scales, positions (negative ones
//          too) and turns, a keyboard layout. The first output has the focus.
//   GNOME  outputs of any size (one --virtual-monitor each, in order), with
//          scales, turns and positions through DisplayConfig, moved so that the
//          layout starts at 0,0 (Mutter refuses a negative origin), laid out
//          in points or, asked, in device pixels; no keyboard layout: plain
//          Mutter leaves the input sources to GNOME Shell.
//   KDE    outputs of one size and one scale side by side (--virtual with
//          --output-count and --scale; KWin 6 takes no scale); no positions of
//          their own, no mixed scales, no turns; a keyboard layout through kxkbrc. KWin 6 without
//          a GPU render node paints with QPainter and leaves out its
//          screenshot effect, so it cannot capture (captureUnavailable()).
// A terminal as the paste target: foot on Wayland, xterm on X11, each of the
// desktop's release (HeadlessDesktop::terminal); Debian 12's foot cannot run
// on KWin's virtual outputs (terminalUnavailable()).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "env.h"
#include "process.h"
#include "release_root.h"
#include "wait.h"
#include "wayland_compositor.h"
#include "xvfb.h"

namespace velm::test {

// Whether the seat has a keyboard and mouse that stay, as a desktop with real
// ones has (a stand-in program holds them), or none but what the helper adds.
enum class Devices { standing, none };

enum class Kind { x11, sway, gnome, kde };

// One desktop of the tables: what it is, which release it comes from,
// (GNOME and KDE) whether its seat has a keyboard and mouse of its own, and
// whether the compositor runs bare or as the whole shell a customer's session
// has: GNOME Shell, or KWin with plasmashell and its clipboard manager.
struct DesktopSpec {
    Kind kind;
    Release release = Release::debian12;
    Devices devices = Devices::standing;
    bool shell = false;
    // For test names: "X11Debian12", "GNOMEBareSeatUnstable", "GNOMEShellDebian13", "PlasmaUnstable".
    std::string name() const;
};

// Every kind on every release: X11, sway, GNOME, KDE, with `shells` their
// whole shells (GNOME Shell, Plasma), and with `bareSeats` GNOME and KDE on a
// bare seat too.
std::vector<DesktopSpec> everyDesktop(bool bareSeats = true, bool shells = true);

// What a row asks of its desktop.
struct DesktopSetup {
    // The outputs; the first is the primary.
    std::vector<OutputSpec> outputs = {OutputSpec{}};
    // The customer's keyboard layout, an XKB name such as "fr"; empty: US.
    std::string layout = {};
    // GNOME: Mutter starts its Xwayland, as a GNOME session does for X
    // programs (DISPLAY and XAUTHORITY in env()).
    bool xwayland = false;
    // GNOME Shell: keep the overview it starts with, which the customer sees
    // first (else closed, so that a window of the row gets the focus).
    bool overview = false;
    // sway: the title bars and borders it draws by default (left out for rows
    // that place windows by the point).
    bool frames = false;
    // GNOME: Mutter lays its monitors out in device pixels (its default
    // before GNOME 47) rather than in points; the outputs' positions are then
    // in pixels too.
    bool pixels = false;
    // The session is this user's (the test must run as root); else ours.
    std::optional<uid_t> user = {};
    // KDE: the programs KWin's desktop entries name, which alone get fake
    // input and screenshots; nothing: the built helper and screencapture.
    std::optional<std::vector<std::string>> entries = {};
    // KDE: files at installed paths (path -> the file that stands there), as
    // KWin sees them in its view (the test must run as root): programs its
    // entries name, entries the package installs.
    std::map<std::string, std::string> installed = {};
};

// The same with screencapture at its installed path, /usr/sbin/screencapture,
// where the helper runs it from: KWin knows it there as well as the built one.
DesktopSetup withInstalledCapture(DesktopSetup setup = {});

// The built helper's command line with `args`, in a view of this machine
// where the built screencapture stands at its installed path, where the
// helper runs it from.
std::vector<std::string> helperWithInstalledCapture(const std::vector<std::string>& args);

// Why `desktop` cannot show `setup`, or nothing when it can.
std::optional<std::string> cannotShow(const DesktopSpec& desktop, const DesktopSetup& setup);

class HeadlessDesktop {
public:
    virtual ~HeadlessDesktop();

    // Empty when running; else why not (tests then skip).
    const std::string& error() const { return error_; }
    // What a client of this session needs: runtime folder, bus, the display
    // and the desktop's name.
    const Env& env() const { return env_; }
    // The session's runtime folder (XDG_RUNTIME_DIR).
    std::string runtimeDir() const { return env_.at("XDG_RUNTIME_DIR").value_or(""); }
    // Ends the session bus under everyone's feet.
    void stopBus() { bus_.reset(); }
    // `argv` run as the session's user (the same when that is us).
    std::vector<std::string> asUser(std::vector<std::string> argv) const;
    const ReleaseRoot& root() const { return root_; }
    // The layout's outputs as the desktop has them (moved to start at 0,0
    // where the desktop keeps it so).
    const std::vector<OutputSpec>& outputs() const { return setup_.outputs; }

    // The session's clipboard as text, or with `put` copies that text as a
    // customer would (the answer then means nothing); as the session's user.
    virtual std::optional<std::string> clipboard(const std::optional<std::string>& put) const;
    // Why screencapture cannot show this desktop here, or nothing.
    virtual std::optional<std::string> captureUnavailable() const { return std::nullopt; }
    // The terminal of this desktop's release (foot on Wayland, xterm on X11)
    // running `script` with sh, its output in `log`.
    std::unique_ptr<Background> terminal(const std::string& script, const std::string& log) const;
    // Why terminal() cannot run here, or nothing.
    virtual std::optional<std::string> terminalUnavailable() const { return std::nullopt; }
    // Why a pointer sent to the first column of an output may show on the
    // last of the output left of it here, or nothing.
    virtual std::optional<std::string> edgeUnavailable() const { return std::nullopt; }
    // Why a picture of this desktop may show the pointer, which a capture
    // leaves out, or nothing.
    virtual std::optional<std::string> pointerInPictures() const { return std::nullopt; }
    // The processes that keep the selections the helper put back, serving
    // this session (a keeper names itself, on X11 it is the helper's own image).
    std::vector<pid_t> keepers() const;
    // The customer's own keyboard types its one key (sway's stand-in
    // keyboard); false where the seat has no keyboard that can.
    virtual bool pressOwnKey() const { return false; }

protected:
    HeadlessDesktop(Release release, DesktopSetup setup);
    // Starts the bus and PipeWire; false with error() set when they fail.
    bool startBase(const std::vector<std::string>& programs);
    // Starts the compositor and waits for its socket and `busName`.
    // `view`, when given, wraps the compositor: a command line that ends
    // where the compositor's own (run as the session's user) begins.
    bool startCompositor(const std::vector<std::string>& argv, const std::string& socket, const std::string& busName,
                         const std::string& desktopName, std::vector<std::string> view = {},
                         std::chrono::milliseconds limit = std::chrono::seconds(20));
    // A system bus of the session's own, as a whole shell needs one to start
    // (nothing answers on it): DBUS_SYSTEM_BUS_ADDRESS in env().
    bool startSystemBus();
    // Waits for `name` on the session bus.
    bool onBus(const std::string& name, std::chrono::milliseconds limit) const;
    // `argv` of the root in its view, as the session's user.
    std::vector<std::string> fromRoot(const std::vector<std::string>& argv,
                                      const std::vector<std::string>& binds = {}) const;
    // Starts `program` (with its arguments), which holds a keyboard and
    // mouse, and waits for its "ready".
    bool startDevices(const std::vector<std::string>& program);
    void stop();
    // Gives `path` and everything below it to the session's user.
    void handOver(const std::string& path) const;

    TempDir runtime_;
    std::optional<uid_t> user_;
    ReleaseRoot root_;
    DesktopSetup setup_;
    Env env_;
    std::string error_;
    std::unique_ptr<Background> bus_;
    std::unique_ptr<Background> systemBus_;
    std::unique_ptr<Background> pipewire_;
    std::unique_ptr<Background> wireplumber_;
    std::unique_ptr<Background> compositor_;
    std::unique_ptr<Background> devices_;  // stands in for a keyboard and mouse where needed
    // The session's other programs (gnome-session's stand-in, plasmashell,
    // Klipper), ended before the compositor.
    std::vector<std::unique_ptr<Background>> sessionParts_;
};

// mutter --headless --wayland --virtual-monitor WxH per output, with
// WirePlumber; the clipboard through velm_test_mutter_clipboard.
// With `shell`, gnome-shell --headless in its place, as a GNOME session runs
// it: with a system bus, and a stand-in for gnome-session that takes the
// variables the shell exports (DISPLAY and XAUTHORITY of its Xwayland) and
// hands them on (env()). Run as root, the shell runs in a user unit's cgroup
// as systemd --user would start it, with systemd's StartUnit answered by the
// stand-in: Mutter then starts Xwayland on demand, as a session has it. The
// shell starts with its overview shown, as a customer's does; rows that want
// a window's focus close it (closeOverview), a few keep it.
class HeadlessMutter : public HeadlessDesktop {
public:
    explicit HeadlessMutter(Devices devices = Devices::standing, Release release = Release::debian12,
                            const DesktopSetup& setup = {}, bool shell = false);
    ~HeadlessMutter() override;
    std::optional<std::string> clipboard(const std::optional<std::string>& put) const override;
    // GNOME Shell: whether its overview shows; and hides it.
    bool overviewShown() const;
    bool closeOverview() const;

private:
    bool arrangeMonitors();
    bool findXwayland();
    bool startShell(std::vector<std::string> argv);
    bool shell_ = false;
    std::string unitCgroup_;  // the user unit the shell runs in, when root
};

// Why the KWin of `kwin` takes no pictures, or nothing when it can.
std::optional<std::string> kwinCannotCapture(const HeadlessDesktop& kwin);

// kwin_wayland --virtual, in a Plasma session's environment: KDE's service
// index lists applications only through the XDG applications menu, which
// Plasma installs as plasma-applications.menu and names by XDG_MENU_PREFIX
// (without it the KDE Frameworks of Debian 13, 6.13, list no application at
// all, so KWin 6.3 grants nothing; those of Debian unstable, 6.30, no longer
// need it).
// KWin grants fake input and screenshots to the programs named by desktop
// entries: the set-up's entries get one each (in the session's
// XDG_DATA_HOME) before KWin starts. KWin runs from a copy, which sheds the
// file capability the installed binary carries. KWin matches an entry by the
// real path of the caller's program in its own view of the files, so a
// program a test runs from an installed path is there for KWin too: KWin then
// runs in a view (as root only) where each installed path's nearest folder
// that exists is fresh and holds just the installed files. A KWin from a root
// runs in its view, with the folders of the entries' programs shown there at
// their own paths.
// With `shell`, plasmashell runs beside KWin in a Plasma session's
// environment, with a system bus, and on Plasma 5.27 the standalone Klipper
// (Plasma 6 has it inside plasmashell); the fixture waits for Klipper's
// org.kde.klipper.
class HeadlessKWin : public HeadlessDesktop {
public:
    explicit HeadlessKWin(Devices devices = Devices::standing, Release release = Release::debian12,
                          const DesktopSetup& setup = {}, bool shell = false);
    std::optional<std::string> captureUnavailable() const override;
    std::optional<std::string> terminalUnavailable() const override;
    std::optional<std::string> edgeUnavailable() const override;

private:
    bool startPlasma(bool klipper);
    bool screenshots_ = false;  // whether KWin offers ScreenShot2
};

// sway (wayland_compositor.h) as a session of this list: its clipboard through
// wl-clipboard. Run as nobody when the test runs as root and names no user.
class HeadlessSway : public HeadlessDesktop {
public:
    // With standing devices and a layout, a stand-in keyboard carries it.
    explicit HeadlessSway(Release release = Release::debian12, const DesktopSetup& setup = {},
                          Devices devices = Devices::standing);
    const Sway& sway() const { return *sway_; }
    bool pressOwnKey() const override;
    std::optional<std::string> pointerInPictures() const override;

private:
    std::unique_ptr<Sway> sway_;
};

// Xvfb with one screen spanning the outputs, each a RandR monitor; its
// clipboard through xclip. Run as the set-up's user, it asks for the cookie
// in the runtime folder (XAUTHORITY in env()), as a display manager's does.
class HeadlessX11 : public HeadlessDesktop {
public:
    explicit HeadlessX11(Release release = Release::debian12, const DesktopSetup& setup = {});
    std::optional<std::string> clipboard(const std::optional<std::string>& put) const override;
    // The server's socket file (/tmp/.X11-unix/XN).
    std::string socket() const;

private:
    std::unique_ptr<Xvfb> xvfb_;
};

// Starts `desktop` with `setup`; error() says why when it cannot run here or
// cannot show the set-up. GNOME and KDE entries for the built helper and
// screencapture are in place.
std::unique_ptr<HeadlessDesktop> startDesktop(const DesktopSpec& desktop, const DesktopSetup& setup = {});

// The environment of a Qt program of the session's: natively on Wayland,
// unless the session names another platform (X11's does).
Env qtClientEnv(const Env& session);

// A running velm_test_report_window whose output lines can be awaited.
class ReportWindow {
public:
    // Run as `runAs` (a command prefix) when given; filling the screen named
    // `output` (or showing the point "X,Y") when given.
    ReportWindow(const Env& env, const std::string& colour, const std::vector<std::string>& runAs = {},
                 const std::string& output = {});
    // True once the window says it is shown with the focus.
    bool ready(std::chrono::milliseconds limit = std::chrono::seconds(10));
    // The next line not yet returned that starts with `prefix`, waiting up
    // to `limit` for it; the lines before it are passed over.
    std::optional<std::string> line(const std::string& prefix, std::chrono::milliseconds limit = std::chrono::seconds(3));
    // The next line not yet returned that starts with any of `prefixes`:
    // what came first of those.
    std::optional<std::string> lineOf(const std::vector<std::string>& prefixes,
                                      std::chrono::milliseconds limit = std::chrono::seconds(3));
    // Lines so far.
    std::vector<std::string> lines() const;
    // The same as one text, for failure messages.
    std::string said() const;
    // Forget everything said so far.
    void clear();
    pid_t pid() const { return process_->pid(); }

private:
    TempDir dir_;
    std::string log_;
    std::size_t seen_ = 0;
    std::unique_ptr<Background> process_;
};

}  // namespace velm::test
