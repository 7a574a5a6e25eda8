// Wall time of each helper command (and of screencapture, which `shot` runs)
// on each desktop in one run: a private Xvfb as the reference, a headless
// Mutter and a headless KWin, each with the report window as the client and
// a keyboard and mouse on the seat, as a real desktop has.
//   build/bin/velm-desktops-bench
// The programs run as the packages ship them, stripped: KWin reads the whole
// program file of a client it grants fake input, twice, on every connection,
// so a development build's debug information alone adds a tenth of a second
// to each KDE command.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <map>
#include <memory>

#include "headless_desktops.h"
#include "process.h"
#include "xvfb.h"

namespace {

using velm::test::Env;

struct Shipped {
    velm::test::TempDir dir;
    // As installed: the programs in bin/, the desktop modules they load in lib/velm/.
    std::string helper = dir.path() + "/bin/velm-gui-helper";
    std::string capture = dir.path() + "/bin/screencapture";
    std::string error;

    Shipped() {
        std::filesystem::create_directories(dir.path() + "/bin");
        std::filesystem::create_directories(dir.path() + "/lib/velm");
        std::vector<std::pair<std::string, std::string>> files = {
            {velm::test::binDir() + "/velm-gui-helper", helper}, {velm::test::binDir() + "/screencapture", capture}};
        for (const char* module : {"gnome", "kde", "wlroots"}) {
            const std::string name = std::string("/velm-desktop-") + module + ".so";
            files.emplace_back(velm::test::binDir() + "/../lib/velm" + name, dir.path() + "/lib/velm" + name);
        }
        for (const auto& [built, copy] : files) {
            const auto r = velm::test::runCaptured(
                {{"/usr/bin/strip", "--strip-unneeded", "-o", copy, built}, {}, {}, std::chrono::seconds(30)});
            if (r.exitCode != 0) error = "cannot strip " + built + ": " + r.err;
        }
    }
};

const Shipped& shipped() {
    static const Shipped s;
    return s;
}

// One running desktop with its window, started on first use and kept for
// every benchmark of that desktop.
struct Running {
    std::unique_ptr<velm::test::Xvfb> xvfb;
    std::unique_ptr<velm::test::HeadlessDesktop> wayland;
    std::unique_ptr<velm::test::ReportWindow> window;
    velm::test::TempDir dir;
    Env env;
    std::string error;
};

Running& desktop(const std::string& name) {
    static std::map<std::string, std::unique_ptr<Running>> all;
    auto& slot = all[name];
    if (slot) return *slot;
    slot = std::make_unique<Running>();
    Running& r = *slot;
    if (name == "X11") {
        r.xvfb = std::make_unique<velm::test::Xvfb>(1280, 800);
        if (!r.xvfb->ok()) r.error = r.xvfb->error();
        r.env = {{"DISPLAY", r.xvfb->display()}, {"WAYLAND_DISPLAY", std::nullopt}, {"XDG_CURRENT_DESKTOP", std::nullopt},
                 {"QT_QPA_PLATFORM", "xcb"}};
    } else {
        if (name == "GNOME") r.wayland = std::make_unique<velm::test::HeadlessMutter>();
        else r.wayland = std::make_unique<velm::test::HeadlessKWin>(std::vector{shipped().helper, shipped().capture});
        r.error = r.wayland->error();
        r.env = r.wayland->env();
    }
    if (r.error.empty()) {
        r.window = std::make_unique<velm::test::ReportWindow>(r.env, "#20c040");
        if (!r.window->ready()) r.error = "the report window did not come up";
    }
    return r;
}

void command(benchmark::State& state, const std::string& name, std::vector<std::string> argv) {
    if (!shipped().error.empty()) {
        state.SkipWithError(shipped().error.c_str());
        return;
    }
    Running& d = desktop(name);
    if (!d.error.empty()) {
        state.SkipWithError(d.error.c_str());
        return;
    }
    for (auto& a : argv)
        if (a == "PATH") a = d.dir.path() + "/shot.png";
    for (auto _ : state) {
        const auto r = velm::test::runCaptured({argv, d.env, {}, std::chrono::seconds(30)});
        if (r.exitCode != 0) {
            state.SkipWithError((argv[1] + ": " + r.err).c_str());
            break;
        }
    }
}

void registerAll() {
    const std::string helper = shipped().helper;
    const std::string capture = shipped().capture;
    const std::vector<std::pair<std::string, std::vector<std::string>>> commands = {
        {"move", {helper, "move", "300", "200"}},
        {"click", {helper, "click", "400", "300"}},
        {"key", {helper, "key", "ctrl+a"}},
        {"type", {helper, "type", "漢字 ok"}},
        {"shot", {capture, "-x", "-t", "png", "PATH"}},
    };
    for (const auto& [what, argv] : commands) {
        for (const char* name : {"X11", "GNOME", "KDE"}) {
            benchmark::RegisterBenchmark((what + "/" + name).c_str(),
                                         [name = std::string(name), argv = argv](benchmark::State& s) {
                                             command(s, name, argv);
                                         })
                ->Unit(benchmark::kMillisecond)
                ->UseRealTime()
                ->Iterations(10);
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    registerAll();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
