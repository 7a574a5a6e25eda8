/*
 * Starts a private headless GNOME session for tests: a session bus, PipeWire, WirePlumber and
 * Mutter, each a Background process whose files live under one runtime directory. They start in
 * that order, and each step polls until its socket or bus name appears before the next begins.
 * env_ is the environment every child gets; it names the display and desktop only after the whole
 * start succeeds. ScopedEnv swaps variables in the test process and puts them back when destroyed.
 * ReportWindow runs a test window and reads its log with a cursor, so each matched line is
 * consumed once.
 */
#include "headless_mutter.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

namespace velm::test {

namespace {

using std::chrono::milliseconds;

bool exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

// Looks only in these three directories, not in $PATH.
bool onPath(const std::string& name) {
    for (const char* dir : {"/usr/bin/", "/usr/sbin/", "/bin/"})
        if (access((std::string(dir) + name).c_str(), X_OK) == 0) return true;
    return false;
}

}  // namespace

// The condition is checked before the deadline, so it runs at least once even with a zero limit.
// Polls every 10 ms.
bool eventually(const std::function<bool()>& condition, milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(milliseconds(10));
    }
    return true;
}

namespace {

// A nullopt value unsets the variable.
void apply(const Env& env) {
    for (const auto& [name, value] : env) {
        if (value) setenv(name.c_str(), value->c_str(), 1);
        else unsetenv(name.c_str());
    }
}

}  // namespace

// Old values are saved before any change; variables that were unset are saved as nullopt, so the
// destructor unsets them again.
ScopedEnv::ScopedEnv(const Env& env) {
    for (const auto& [name, value] : env) {
        const char* old = std::getenv(name.c_str());
        saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    apply(env);
}

ScopedEnv::~ScopedEnv() { apply(saved_); }

HeadlessMutter::HeadlessMutter() {
    // The XDG base directory rules require XDG_RUNTIME_DIR to have mode 0700.
    chmod(runtime_.path().c_str(), 0700);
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
    // On failure, whatever did start is stopped in reverse start order, and error_ keeps the
    // reason.
    if (!start()) {
        mutter_.reset();
        wireplumber_.reset();
        pipewire_.reset();
        bus_.reset();
    }
}

HeadlessMutter::~HeadlessMutter() {
    mutter_.reset();
    wireplumber_.reset();
    pipewire_.reset();
    bus_.reset();
}

bool HeadlessMutter::start() {
    // Every tool is checked before anything starts, so a missing one leaves no processes behind.
    for (const char* program : {"dbus-daemon", "pipewire", "wireplumber", "mutter", "pw-cli", "busctl"}) {
        if (!onPath(program)) {
            error_ = std::string(program) + " is not installed";
            return false;
        }
    }
    const std::string& rt = runtime_.path();
    bus_ = std::make_unique<Background>(
        std::vector<std::string>{"dbus-daemon", "--session", "--nofork", "--nopidfile", "--address=unix:path=" + rt + "/bus"},
        env_, rt + "/bus.log");
    // The comma expression stores the reason and then returns false.
    if (!eventually([&] { return exists(rt + "/bus"); })) return error_ = "the session bus did not start", false;

    pipewire_ = std::make_unique<Background>(std::vector<std::string>{"pipewire"}, env_, rt + "/pipewire.log");
    if (!eventually([&] { return exists(rt + "/pipewire-0"); })) return error_ = "PipeWire did not start", false;
    // Without a session manager no consumer is ever linked to a stream.
    wireplumber_ = std::make_unique<Background>(std::vector<std::string>{"wireplumber"}, env_, rt + "/wireplumber.log");
    // Each poll runs pw-cli with a 5 s bound; the session counts as managed once a client named
    // WirePlumber is listed, within 10 s.
    const bool managed = eventually(
        [&] {
            const auto c = runCaptured({{"/usr/bin/pw-cli", "ls", "Client"}, env_, {}, std::chrono::seconds(5)});
            return c.out.find("WirePlumber") != std::string::npos;
        },
        std::chrono::seconds(10));
    if (!managed) return error_ = "WirePlumber did not join PipeWire", false;

    mutter_ = std::make_unique<Background>(
        std::vector<std::string>{"mutter", "--headless", "--wayland", "--no-x11", "--virtual-monitor", "1280x800"},
        env_, rt + "/mutter.log");
    // Ready once the Wayland socket exists and the ScreenCast name is on the session bus.
    const bool up = eventually(
        [&] {
            if (!exists(rt + "/wayland-0")) return false;
            const auto c = runCaptured({{"/usr/bin/busctl", "--user", "list", "--no-legend"}, env_, {}, std::chrono::seconds(5)});
            return c.out.find("org.gnome.Mutter.ScreenCast") != std::string::npos;
        },
        std::chrono::seconds(15));
    if (!up) return error_ = "Mutter did not start headless (see " + rt + "/mutter.log)", false;
    // Set only after success, so children started earlier see these variables unset.
    env_["WAYLAND_DISPLAY"] = "wayland-0";
    env_["XDG_CURRENT_DESKTOP"] = "GNOME";
    return true;
}

ReportWindow::ReportWindow(const Env& env, const std::string& colour) : log_(dir_.path() + "/report.log") {
    Env e = env;
    // Makes the Qt window open on the Wayland session.
    e["QT_QPA_PLATFORM"] = "wayland";
    process_ = std::make_unique<Background>(
        std::vector<std::string>{binDir() + "/velm_test_report_window", colour}, e, log_);
}

// Rereads the whole log on each call.
std::vector<std::string> ReportWindow::lines() const {
    std::ifstream in(log_);
    std::vector<std::string> out;
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

bool ReportWindow::ready(milliseconds limit) { return line("ready ", limit).has_value(); }

// Scans from seen_ onward. On a match, seen_ moves past it, so the matched line and any earlier
// unmatched lines are not scanned again. Returns nullopt if nothing matches within the limit.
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

// Marks every line logged so far as seen, so later searches see only new lines.
void ReportWindow::clear() { seen_ = lines().size(); }

}  // namespace velm::test
