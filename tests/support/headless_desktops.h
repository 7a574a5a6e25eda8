// Private desktop sessions for tests, each in a fresh runtime directory that
// is also its HOME, with its own session bus, ended with the object: Xvfb
// (X11), sway, Mutter headless with PipeWire and WirePlumber (GNOME) and KWin
// on virtual outputs with PipeWire (KDE Plasma), by default with one 1280x800
// screen. Each runs from this machine (Debian 12) or from a root of Debian 13
// or unstable (release_root.h); the helper, the test's clients and the bus
// always run from this machine.
//
// One list of them (everyDesktop) for tables that run on every desktop:
//   auto rows = ::testing::ValuesIn(everyDesktop());
//   ... desktop = startDesktop(GetParam(), setup);
//   if (auto why = cannotShow(GetParam(), setup)) GTEST_SKIP() << *why;
//
// What each desktop can show of a DesktopSetup:
//   X11    outputs as RandR monitors over one Xvfb screen that spans them,
//          moved so that the layout starts at 0,0 (the root window's origin);
//          no scale (X11 has none per output); a keyboard layout through
//          setxkbmap.
//   sway   everything: outputs with modes, scales and positions (negative
//          ones too), a keyboard layout. The first output has the focus.
//   GNOME  outputs of any size (one --virtual-monitor each, in order), with
//          scales and positions through DisplayConfig, moved so that the
//          layout starts at 0,0 (Mutter refuses a negative origin); a keyboard
//          layout through its input sources.
//   KDE    outputs of one size and one scale side by side (--virtual with
//          --output-count and --scale); no positions of their own and no mixed
//          scales; a keyboard layout through kxkbrc. KWin 6 without a GPU render
//          node paints with QPainter and leaves out its screenshot effect, so it
//          cannot capture (captureUnavailable()).
// A terminal as the paste target: foot on Wayland, xterm on X11, each of the
// desktop's release (HeadlessDesktop::terminal); Debian 12's foot cannot run
// on KWin's virtual outputs (terminalUnavailable()).
#pragma once

#include <sys/types.h>

#include <array>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "env.h"
#include "process.h"
#include "release_root.h"
#include "wayland_compositor.h"
#include "wait.h"
#include "xvfb.h"

namespace velm::test {

// Whether the seat has a keyboard and mouse that stay, as a desktop with real
// ones has (a stand-in program holds them), or none but what the helper adds.
enum class Devices { standing, none };

enum class Kind { x11, sway, gnome, kde };

// One desktop of the tables: what it is, which release it comes from, and
// (GNOME and KDE) whether its seat has a keyboard and mouse of its own.
struct DesktopSpec {
    Kind kind;
    Release release = Release::debian12;
    Devices devices = Devices::standing;
    // For test names: "X11Debian12", "GNOMEBareSeatUnstable".
    std::string name() const;
};

// Every kind on every release: X11, sway, GNOME, KDE, and with `bareSeats`
// GNOME and KDE on a bare seat too.
std::vector<DesktopSpec> everyDesktop(bool bareSeats = true);

// What a row asks of its desktop: its outputs (the first is the primary) and
// the customer's keyboard layout (an XKB name such as "fr"; empty: US).
struct DesktopSetup {
    std::vector<OutputSpec> outputs = {OutputSpec{}};
    std::string layout;
    // GNOME: Mutter starts its Xwayland, as a GNOME session does for X
    // programs (DISPLAY and XAUTHORITY in env()).
    bool xwayland = false;
    // sway: the title bars and borders it draws by default (left out for rows
    // that place windows by the point).
    bool frames = false;
};

// Why `desktop` cannot show `setup`, or nothing when it can.
std::optional<std::string> cannotShow(const DesktopSpec& desktop, const DesktopSetup& setup);

// A fault of the helper on `desktop` that its area has yet to mend, met by
// the rows that do `what` ("type", "shot", ...): the reason such a row
// skips with, or nothing. VELM_KNOWN_FAULTS=run runs them, to reproduce the
// fault; the area that mends one removes its line (headless_desktops.cpp).
std::optional<std::string> knownFault(const DesktopSpec& desktop, const std::string& what);

class HeadlessDesktop {
public:
    virtual ~HeadlessDesktop();

    // Empty when running; else why not (tests then skip).
    const std::string& error() const { return error_; }
    // What a client of this session needs: runtime directory, bus, Wayland
    // socket and desktop name; DISPLAY unset.
    const Env& env() const { return env_; }
    const std::string& runtimeDir() const { return runtime_.path(); }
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

protected:
    // The session is `user`'s when given (we must be root), else ours.
    explicit HeadlessDesktop(std::optional<uid_t> user = std::nullopt, Release release = Release::debian12,
                             DesktopSetup setup = {});
    // Starts the bus and PipeWire; false with error() set when they fail.
    bool startBase(const std::vector<std::string>& programs);
    // Starts the compositor and waits for its socket and `busName`.
    // `view`, when given, wraps the compositor: a command line that ends
    // where the compositor's own (run as the session's user) begins.
    bool startCompositor(const std::vector<std::string>& argv, const std::string& socket, const std::string& busName,
                         const std::string& desktopName, std::vector<std::string> view = {});
    // `argv` of the root in its view, as the session's user.
    std::vector<std::string> fromRoot(const std::vector<std::string>& argv,
                                      const std::vector<std::string>& binds = {}) const;
    // Starts `program`, which holds a keyboard and mouse, and waits for its "ready".
    bool startDevices(const std::string& program) { return startDevices(std::vector<std::string>{program}); }
    // The same with arguments.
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
    std::unique_ptr<Background> pipewire_;
    std::unique_ptr<Background> wireplumber_;
    std::unique_ptr<Background> compositor_;
    std::unique_ptr<Background> devices_;  // stands in for a keyboard and mouse where needed
};

// mutter --headless --wayland --virtual-monitor WxH per output, with
// WirePlumber (without a session manager no screen cast consumer is ever
// linked); the clipboard through velm_test_mutter_clipboard.
// DISPLAY and XAUTHORITY of the Xwayland a Mutter started, whose runtime
// folder (with its compositor.log) is `runtimeDir`; nothing when it started none.
std::optional<Env> mutterXwayland(const std::string& runtimeDir);

class HeadlessMutter : public HeadlessDesktop {
public:
    explicit HeadlessMutter(std::optional<uid_t> user = std::nullopt, Devices devices = Devices::standing,
                            Release release = Release::debian12, const DesktopSetup& setup = {});
    std::optional<std::string> clipboard(const std::optional<std::string>& put) const override;

private:
    bool arrangeMonitors();
    bool findXwayland();
};

// What a Plasma session gives KWin to find desktop entries by: KDE's
// service index lists applications only through the XDG applications menu,
// which Plasma installs as plasma-applications.menu and names by
// XDG_MENU_PREFIX (without it the KDE Frameworks of Debian 13, 6.13, list no
// application at all, so KWin 6.3 grants nothing; those of Debian unstable,
// 6.30, no longer need it). Writes that menu below `configHome` (the session's
// XDG_CONFIG_HOME) and gives the variable KWin is started with.
Env plasmaMenu(const std::string& configHome);
// Why the KWin of `kwin` takes no pictures, or nothing when it can.
std::optional<std::string> kwinCannotCapture(const HeadlessDesktop& kwin);
// Writes into `applicationsDir` an entry for each of `programs` that asks
// KWin for fake input and screenshots.
void writeKWinEntries(const std::string& applicationsDir, const std::vector<std::string>& programs);

// kwin_wayland --virtual 1280x800. KWin grants fake input and screenshots to
// the programs named by desktop entries; `entries` lists the program paths
// that get one (in the session's XDG_DATA_HOME) before KWin starts. KWin runs
// from a copy, which sheds the file capability the installed binary carries.
// KWin matches an entry by the real path of the caller's program in its own
// view of the files, so a program a test runs from an installed path (one
// that is in `installed`: path -> built file) is there for KWin too: KWin
// then runs in a view (as root only) whose folders of those paths hold just
// those files.
// A KWin from a root runs in its view, with the folders of `entries` shown
// there at their own paths so that KWin finds the programs its entries name.
class HeadlessKWin : public HeadlessDesktop {
public:
    explicit HeadlessKWin(std::vector<std::string> entries, std::optional<uid_t> user = std::nullopt,
                          const std::map<std::string, std::string>& installed = {},
                          Devices devices = Devices::standing, Release release = Release::debian12,
                          const DesktopSetup& setup = {});
    std::optional<std::string> captureUnavailable() const override;
    std::optional<std::string> terminalUnavailable() const override;

private:
    bool screenshots_ = false;  // whether KWin offers ScreenShot2
};

// sway (wayland_compositor.h) as a session of this list: its clipboard through
// wl-clipboard. Run as nobody when the test runs as root.
class HeadlessSway : public HeadlessDesktop {
public:
    // With standing devices and a layout, a stand-in keyboard carries it.
    explicit HeadlessSway(Release release = Release::debian12, const DesktopSetup& setup = {},
                          Devices devices = Devices::standing);
    const Sway& sway() const { return *sway_; }

private:
    std::unique_ptr<Sway> sway_;
};

// Xvfb with one screen spanning the outputs, each a RandR monitor; its
// clipboard through xclip.
class HeadlessX11 : public HeadlessDesktop {
public:
    explicit HeadlessX11(Release release = Release::debian12, const DesktopSetup& setup = {});
    std::optional<std::string> clipboard(const std::optional<std::string>& put) const override;

private:
    std::unique_ptr<Xvfb> xvfb_;
};

// Starts `desktop` with `setup`; error() says why when it cannot run here.
// GNOME and KDE entries for the built helper and screencapture are in place.
std::unique_ptr<HeadlessDesktop> startDesktop(const DesktopSpec& desktop, const DesktopSetup& setup = {});

// Runs the built screencapture in the session of `env` and expects a PNG of
// the 1280x800 screen whose pixel at (900, 200), away from the pointer and
// the report window's text field, has `colour`.
void expectScreenShows(const Env& env, std::array<int, 3> colour);
// The same check of a PNG already written at `path`.
void expectPictureOfScreen(const std::string& path, std::array<int, 3> colour);

// The same as HeadlessDesktop::clipboard, for tables that name the way.
using ClipboardAccess = std::optional<std::string> (*)(const HeadlessDesktop&, const std::optional<std::string>& put);
// Through velm_test_mutter_clipboard.
std::optional<std::string> mutterClipboard(const HeadlessDesktop& mutter, const std::optional<std::string>& put);
// Through wl-clipboard's tools, which KWin and sway serve by data control.
std::optional<std::string> kwinClipboard(const HeadlessDesktop& kwin, const std::optional<std::string>& put);

// The built helper and screencapture, which KWin must know by their entries.
std::vector<std::string> builtProgramsWithEntries();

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
    // to `limit` for it.
    std::optional<std::string> line(const std::string& prefix, std::chrono::milliseconds limit = std::chrono::seconds(3));
    // Lines so far.
    std::vector<std::string> lines() const;
    // The same as one text, for failure messages.
    std::string said() const;
    // Forget everything said so far.
    void clear();

private:
    TempDir dir_;
    std::string log_;
    std::size_t seen_ = 0;
    std::unique_ptr<Background> process_;
};

// A test on a desktop with the report window up: start() skips the test
// when the desktop cannot run here and fails it when the window cannot.
class OnADesktop : public ::testing::Test {
protected:
    void start(std::unique_ptr<HeadlessDesktop> desktop);
    // The built helper with `args`, in the desktop's session.
    Captured helper(std::vector<std::string> args) const;

    std::unique_ptr<HeadlessDesktop> desktop_;
    std::unique_ptr<ReportWindow> window_;
};

}  // namespace velm::test
