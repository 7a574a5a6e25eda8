// How velm-status starts its window: Qt only in window mode, and a clear line instead of a
// crash when no window can be shown.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>

#include "process.h"

namespace velm::test {
namespace {

using namespace std::chrono_literals;

std::string velmStatus() { return binDir() + "/velm-status"; }

// The env map holds each variable to set or, as std::nullopt, to leave out; emplace adds
// XDG_RUNTIME_DIR only when the caller gave none, so a caller's own entry wins.
Captured start(const std::string& program, std::vector<std::string> arguments,
               std::map<std::string, std::optional<std::string>> env) {
    Launch launch;
    launch.argv = {program};
    launch.argv.insert(launch.argv.end(), arguments.begin(), arguments.end());
    // A private runtime folder, so that no window of the user's is found and raised.
    env.emplace("XDG_RUNTIME_DIR", std::nullopt);
    launch.env = std::move(env);
    launch.timeout = 20s;
    return runCaptured(launch);
}

// Counts newline characters, so "no display\n" counts as 1 and a message with no trailing newline
// counts as 0.
int lines(const std::string& text) { return static_cast<int>(std::count(text.begin(), text.end(), '\n')); }

// LD_DEBUG=libs makes the dynamic loader trace each library it loads to stderr; the trace is first
// checked to exist ("calling init"), so a missing libQt6 means Qt was never loaded rather than
// that nothing was traced.
TEST(WindowStart, CheckModeNeverLoadsQt) {
    const Captured r = start(velmStatus(), {"--check"},
                             {{"LD_DEBUG", "libs"}, {"DISPLAY", std::nullopt}, {"QT_QPA_PLATFORM", std::nullopt}});
    EXPECT_FALSE(r.timedOut);
    EXPECT_NE(r.err.find("calling init"), std::string::npos) << "LD_DEBUG gave no trace to look at";
    EXPECT_EQ(r.err.find("libQt6"), std::string::npos) << "the check mode loaded Qt";
    EXPECT_EQ(r.err.find("velm-window"), std::string::npos);
}

TEST(WindowStart, WithoutADisplayWindowModeSaysSoInOneLine) {
    struct Case {
        const char* name;
        std::map<std::string, std::optional<std::string>> env;
    };
    // Four ways of reaching no display: none set, an X display with no server, xcb forced with no
    // display, and a Wayland socket path that does not exist.
    const std::vector<Case> cases = {
        {"nothing set", {{"DISPLAY", std::nullopt}, {"WAYLAND_DISPLAY", std::nullopt}, {"QT_QPA_PLATFORM", std::nullopt}}},
        {"X server gone", {{"DISPLAY", ":987"}, {"WAYLAND_DISPLAY", std::nullopt}, {"QT_QPA_PLATFORM", std::nullopt}}},
        {"xcb asked for", {{"DISPLAY", std::nullopt}, {"WAYLAND_DISPLAY", std::nullopt}, {"QT_QPA_PLATFORM", "xcb"}}},
        {"Wayland socket gone",
         {{"DISPLAY", std::nullopt}, {"WAYLAND_DISPLAY", "/nonexistent/wayland-9"}, {"QT_QPA_PLATFORM", std::nullopt}}},
    };
    for (const Case& c : cases) {
        const Captured r = start(velmStatus(), {}, c.env);
        EXPECT_FALSE(r.timedOut) << c.name;
        // The signal is checked before the exit code, so a crash is reported as a crash and not as
        // a wrong status.
        EXPECT_EQ(r.signal, 0) << c.name << ": " << r.err;
        EXPECT_EQ(r.exitCode, 2) << c.name << ": " << r.err;
        EXPECT_EQ(lines(r.err), 1) << c.name << ": " << r.err;
        EXPECT_NE(r.err.find("no display"), std::string::npos) << c.name << ": " << r.err;
        EXPECT_EQ(r.out, "") << c.name;
    }
}

TEST(WindowStart, MissingWindowModuleIsReportedNotACrash) {
    // The binary is copied alone into a fresh directory, so files that sit beside the installed
    // one are absent there.
    TempDir dir;
    const std::string copy = dir.path() + "/velm-status";
    std::filesystem::copy_file(velmStatus(), copy);
    chmod(copy.c_str(), 0755);
    // The copy must still exit with 2 and a single stderr line, here saying that something "cannot
    // be loaded".
    const Captured r = start(copy, {"--some-argument"}, {{"DISPLAY", ":987"}});
    EXPECT_EQ(r.signal, 0) << r.err;
    EXPECT_EQ(r.exitCode, 2) << r.err;
    EXPECT_EQ(lines(r.err), 1) << r.err;
    EXPECT_NE(r.err.find("cannot be loaded"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace velm::test
