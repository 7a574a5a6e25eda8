// The desktops every table runs on: each kind of every release starts with the set-ups a
// row can ask for, or names why it cannot; started, its outputs are as asked (read back by
// a client: xrandr on X11, wayland-info elsewhere) and, on one screen, the report window
// comes up on it with the focus; its terminal runs a shell; and ended, it leaves nothing
// running.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>


#include "files.h"
#include "headless_desktops.h"
#include "procs.h"

namespace velm::test {
namespace {

struct SetupRow {
    const char* name;
    DesktopSetup setup;
    std::vector<std::string> expected;  // what the outputs' listing must hold
};

const SetupRow SETUPS[] = {
    {"OneScreen", {}, {"1280"}},
    {"ScaleTwo", {.outputs = {OutputSpec{2560, 1600, 2.0, 0, 0}}}, {"2560"}},
    {"MixedScales", {.outputs = {OutputSpec{1280, 800, 1.0, 0, 0}, OutputSpec{1600, 1000, 2.0, 1280, 0}}}, {"1280", "1600"}},
    {"French", {.layout = "fr"}, {"1280"}},
    {"LeftOfTheOrigin", {.outputs = {OutputSpec{1024, 768, 1.0, -1024, 0}, OutputSpec{1280, 800, 1.0, 0, 0}}},
     {"1024", "1280"}},
};

class Desktops : public ::testing::TestWithParam<std::tuple<DesktopSpec, SetupRow>> {};

TEST_P(Desktops, StartWithTheirSetupAndShowAWindow) {
    const auto& [spec, row] = GetParam();
    const auto desktop = startDesktop(spec, row.setup);
    if (!desktop->error().empty()) GTEST_SKIP() << desktop->error();

    const bool x11 = spec.kind == Kind::x11;
    const auto listing = runCaptured({x11 ? std::vector<std::string>{"/usr/bin/xrandr", "--listmonitors"}
                                          : desktop->asUser({"/usr/bin/wayland-info"}),
                                      desktop->env(), {}, std::chrono::seconds(10)});
    if (!x11 && listing.exitCode == 127) GTEST_SKIP() << "wayland-info is not installed";
    for (const auto& word : row.expected) EXPECT_NE(listing.out.find(word), std::string::npos) << word << "\n" << listing.out;

    // Which output a full-screen window takes where there are several is the tables' matter.
    if (row.setup.outputs.size() > 1) return;
    ReportWindow window(desktop->env(), "#20c040", desktop->asUser({}));
    EXPECT_TRUE(window.ready(std::chrono::seconds(20))) << "the report window did not come up" << window.said();
}

// The paste target a row can ask for: the desktop's terminal, running a shell.
class Terminals : public ::testing::TestWithParam<DesktopSpec> {};

TEST_P(Terminals, RunTheirShell) {
    const auto desktop = startDesktop(GetParam());
    if (!desktop->error().empty()) GTEST_SKIP() << desktop->error();
    if (auto why = desktop->terminalUnavailable()) GTEST_SKIP() << *why;
    TempDir dir;
    chmod(dir.path().c_str(), 0777);  // the session's user writes there
    const std::string mark = dir.path() + "/ran";
    const auto terminal = desktop->terminal("printf ran > '" + mark + "'; sleep 30", dir.path() + "/terminal.log");
    const bool ran = eventually([&] { return access(mark.c_str(), F_OK) == 0; }, std::chrono::seconds(20));
    EXPECT_TRUE(ran) << "the terminal's shell did not run: " << readFile(dir.path() + "/terminal.log");
}

// Everything a desktop started ends with it, whoever it runs as: its bus,
// PipeWire and WirePlumber, its compositor and Xwayland, the stand-ins on its
// seat, and what the session's programs left running (a clipboard's server).
class Ending : public ::testing::TestWithParam<DesktopSpec> {};

TEST_P(Ending, LeavesNothingRunning) {
    DesktopSetup setup;
    setup.xwayland = true;
    if (geteuid() == 0) setup.user = 1000;
    auto desktop = startDesktop(GetParam(), setup);
    if (!desktop->error().empty()) GTEST_SKIP() << desktop->error();
    const std::string folder = desktop->runtimeDir();
    desktop->clipboard("customer's text");
    ASSERT_EQ(desktop->clipboard({}), "customer's text");
    {
        ReportWindow window(desktop->env(), "#20c040", desktop->asUser({}));
        EXPECT_TRUE(window.ready(std::chrono::seconds(20))) << window.said();
    }
    ASSERT_FALSE(processesUsing(folder).empty());
    desktop.reset();
    std::string left;
    for (const pid_t pid : processesUsing(folder)) left += "\n  " + describeProcess(pid);
    EXPECT_EQ(left, "");
}

INSTANTIATE_TEST_SUITE_P(Every, Ending, ::testing::ValuesIn(everyDesktop(false)),
                         [](const auto& p) { return p.param.name(); });

INSTANTIATE_TEST_SUITE_P(Every, Terminals, ::testing::ValuesIn(everyDesktop(false)),
                         [](const auto& p) { return p.param.name(); });

INSTANTIATE_TEST_SUITE_P(Every, Desktops,
                         ::testing::Combine(::testing::ValuesIn(everyDesktop(false)), ::testing::ValuesIn(SETUPS)),
                         [](const auto& p) {
                             return std::get<0>(p.param).name() + std::string(std::get<1>(p.param).name);
                         });

}  // namespace
}  // namespace velm::test
