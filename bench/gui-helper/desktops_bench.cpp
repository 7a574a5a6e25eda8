// Each helper command on each desktop in one run, beside the field's tools
// on the same desktop, the desktops of the tests (headless_desktops.h): a
// private Xvfb (against xdotool and scrot), a headless sway (against wtype,
// wl-copy + wtype and grim), a headless Mutter and a headless KWin (no field tool works there without a consent dialog: they are
// held against our own X11 figures). Each desktop has the report window as
// the client and, on GNOME and KDE, a keyboard and mouse on the seat, as a
// real desktop has.
//   build/bin/velm-desktops-bench [--rounds N] [--desktops X11,sway,GNOME,KDE]
// Ours and the peer run in turn, round after round, so a busy machine slows
// them alike. For each it prints the median wall time and the overhead: the
// wall time less the command's own fixed waits (key 20 ms, type 210 ms, click
// 70 ms, double click 120 ms; none for the peers as run here). Goals: our
// overhead at most the peer's; on GNOME and KDE at most 1.5 times our X11
// overhead, and shot at most twice our X11 shot. Beside each, the program's
// own CPU time, which a busy machine's run queue does not stretch.
// The programs run as the packages ship them, stripped: KWin reads the whole
// program file of a client it grants fake input, twice, on every connection,
// so a development build's debug information alone adds a tenth of a second
// to each KDE command. `shot` is measured as screencapture, which it runs
// (the helper's own part of it is a spawn and a wait; compare.py has it on X11).
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "headless_desktops.h"
#include "process.h"

namespace {

using velm::test::Env;
using Clock = std::chrono::steady_clock;
using Millis = std::chrono::duration<double, std::milli>;

struct Shipped {
    velm::test::TempDir dir;
    // As installed: the programs in bin/, the desktop modules they load in lib/velm/.
    std::string helper = dir.path() + "/bin/velm-gui-helper";
    std::string capture = dir.path() + "/bin/screencapture";
    std::string error;

    Shipped() {
        // Readable by the session's user the helper becomes (sway runs as nobody).
        std::filesystem::permissions(dir.path(), std::filesystem::perms(0755));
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

// One desktop of the tests with its report window, ended with the object.
struct Running {
    std::unique_ptr<velm::test::HeadlessDesktop> desktop;
    std::unique_ptr<velm::test::ReportWindow> window;
    Env env;
    std::string error;
};

std::unique_ptr<Running> start(const std::string& name, const Shipped& shipped) {
    using velm::test::Kind;
    auto r = std::make_unique<Running>();
    // sway with no devices of its own (as the field's tools find it); KWin
    // grants fake input and screenshots to the shipped programs.
    const velm::test::DesktopSpec spec = name == "X11"    ? velm::test::DesktopSpec{Kind::x11}
                                         : name == "sway" ? velm::test::DesktopSpec{Kind::sway, velm::test::Release::debian12,
                                                                                    velm::test::Devices::none}
                                         : name == "GNOME" ? velm::test::DesktopSpec{Kind::gnome}
                                                           : velm::test::DesktopSpec{Kind::kde};
    velm::test::DesktopSetup setup;
    setup.entries = std::vector<std::string>{shipped.helper, shipped.capture};
    r->desktop = velm::test::startDesktop(spec, setup);
    r->error = r->desktop->error();
    r->env = r->desktop->env();
    if (r->error.empty()) {
        r->window = std::make_unique<velm::test::ReportWindow>(r->env, "#20c040");
        if (!r->window->ready(std::chrono::seconds(20))) r->error = "the report window did not come up";
    }
    return r;
}

// A program run for the bench: its words (PATH in them stands for a fresh
// file) and the fixed waits it makes by design.
struct Run {
    std::string name;
    std::vector<std::string> argv;
    Millis waits{0};
};

struct Row {
    std::string command;
    Run ours;
    std::optional<Run> peer;
};

std::vector<Row> rowsFor(const std::string& desktop, const Shipped& s) {
    const std::string& h = s.helper;
    // A peer runs as itself; only a pair of them needs a shell.
    const auto sh = [](const std::string& line) { return std::vector<std::string>{"/bin/sh", "-c", line}; };
    using Words = std::vector<std::string>;
    const bool x11 = desktop == "X11", sway = desktop == "sway";
    std::vector<Row> rows;
    rows.push_back({"move", {"velm move", {h, "move", "300", "200"}, Millis(0)},
                    x11 ? std::optional<Run>(Run{"xdotool mousemove", Words{"/usr/bin/xdotool", "mousemove", "300", "200"}, Millis(0)})
                        : std::nullopt});
    rows.push_back({"click", {"velm click", {h, "click", "400", "300"}, Millis(70)},
                    x11 ? std::optional<Run>(Run{"xdotool mousemove mousedown mouseup",
                                                 Words{"/usr/bin/xdotool", "mousemove", "400", "300", "mousedown", "1",
                                                       "mouseup", "1"},
                                                 Millis(0)})
                        : std::nullopt});
    std::optional<Run> keyPeer;
    if (x11) keyPeer = Run{"xdotool key --delay 0", Words{"/usr/bin/xdotool", "key", "--delay", "0", "ctrl+a"}, Millis(0)};
    if (sway) keyPeer = Run{"wtype -M ctrl -k a", Words{"/usr/bin/wtype", "-M", "ctrl", "-k", "a", "-m", "ctrl"}, Millis(0)};
    rows.push_back({"key", {"velm key", {h, "key", "ctrl+a"}, Millis(20)}, keyPeer});
    std::optional<Run> typePeer;
    // wl-copy leaves a server behind, which must not hold the timing's pipes open.
    if (sway)
        typePeer = Run{"wl-copy + wtype",
                       sh("wl-copy 'velm bench' >/dev/null 2>&1 && exec wtype -M shift -k Insert -m shift"), Millis(0)};
    rows.push_back({"type", {"velm type", {h, "type", "velm bench"}, Millis(210)}, typePeer});
    std::optional<Run> shotPeer;
    if (x11) shotPeer = Run{"scrot", Words{"/usr/bin/scrot", "-o", "PATH"}, Millis(0)};
    if (sway) shotPeer = Run{"grim", Words{"/usr/bin/grim", "PATH"}, Millis(0)};
    rows.push_back({"shot", {"screencapture", {s.capture, "-x", "-t", "png", "PATH"}, Millis(0)}, shotPeer});
    return rows;
}

// Wall time and the child's own CPU time (user + system) of one run.
struct Timing {
    Millis wall{0};
    Millis cpu{0};
};

// One run of `argv` (PATH in it standing for `file`) in `env`, its output in
// `log`; nothing when it failed, with the reason in `why`.
std::optional<Timing> timed(std::vector<std::string> argv, const Env& env, const std::string& file,
                            const std::string& log, std::string& why) {
    for (auto& a : argv)
        if (a == "PATH") a = file;
    std::vector<std::string> environment;
    for (char** e = environ; *e; ++e) {
        const std::string entry = *e;
        if (!env.contains(entry.substr(0, entry.find('=')))) environment.push_back(entry);
    }
    for (const auto& [name, value] : env)
        if (value) environment.push_back(name + "=" + *value);
    auto args = velm::test::pointers(argv);
    auto envp = velm::test::pointers(environment);
    const auto t0 = Clock::now();
    const pid_t pid = fork();
    if (pid == 0) {
        const int out = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(out, STDOUT_FILENO);
        dup2(out, STDERR_FILENO);
        execve(args[0], args.data(), envp.data());
        _exit(127);
    }
    int status = 0;
    rusage usage{};
    wait4(pid, &status, 0, &usage);
    Timing t{Clock::now() - t0, Millis(0)};
    const auto ms = [](const timeval& v) { return Millis(std::chrono::seconds(v.tv_sec) + std::chrono::microseconds(v.tv_usec)); };
    t.cpu = ms(usage.ru_utime) + ms(usage.ru_stime);
    std::remove(file.c_str());
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        why = argv[0] + " " + (argv.size() > 1 ? argv[1] : "") + ": " + velm::test::readFile(log);
        return std::nullopt;
    }
    return t;
}

Millis median(std::vector<Millis> v) {
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

struct Figure {
    Millis wall{0}, overhead{0}, cpu{0};
    std::string error;
};

Figure figureOf(const std::vector<Timing>& runs, Millis waits) {
    std::vector<Millis> walls, cpus;
    for (const auto& t : runs) {
        walls.push_back(t.wall);
        cpus.push_back(t.cpu);
    }
    Figure f;
    f.wall = median(walls);
    f.overhead = f.wall - waits;
    f.cpu = median(cpus);
    return f;
}

std::string loadAverage() {
    std::ifstream in("/proc/loadavg");
    std::string a, b, c;
    in >> a >> b >> c;
    return a + " " + b + " " + c;
}

void print(const char* format, auto... values) {
    std::printf(format, values...);
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    int rounds = 15;
    std::vector<std::string> desktops = {"X11", "sway", "GNOME", "KDE"};
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--rounds") == 0) rounds = std::max(1, std::atoi(argv[i + 1]));
        if (std::strcmp(argv[i], "--desktops") == 0) {
            desktops.clear();
            std::stringstream list(argv[i + 1]);
            for (std::string d; std::getline(list, d, ',');) desktops.push_back(d);
        }
    }
    const Shipped shipped;
    if (!shipped.error.empty()) {
        std::fprintf(stderr, "%s\n", shipped.error.c_str());
        return 1;
    }
    print("velm-desktops-bench: %d rounds, ours and the peer in turn; medians in ms; load average %s; %ld CPUs\n",
          rounds, loadAverage().c_str(), sysconf(_SC_NPROCESSORS_ONLN));
    print("%-6s %-6s | %8s %8s %6s | %-30s %8s %8s %6s | %s\n", "where", "what", "wall", "overhead", "CPU", "peer",
          "wall", "overhead", "CPU", "ours/peer overhead");

    std::map<std::string, std::map<std::string, Figure>> ours;
    for (const auto& name : desktops) {
        const auto desktop = start(name, shipped);
        if (!desktop->error.empty()) {
            print("%-6s not measured: %s\n", name.c_str(), desktop->error.c_str());
            continue;
        }
        velm::test::TempDir dir;
        const std::string file = dir.path() + "/shot.png";
        for (const Row& row : rowsFor(name, shipped)) {
            std::vector<Timing> mine, theirs;
            std::string why;
            const std::string log = dir.path() + "/run.log";
            for (int i = 0; i < rounds && why.empty(); ++i) {
                if (const auto t = timed(row.ours.argv, desktop->env, file, log, why)) mine.push_back(*t);
                if (row.peer && why.empty())
                    if (const auto t = timed(row.peer->argv, desktop->env, file, log, why)) theirs.push_back(*t);
            }
            Figure& f = ours[name][row.command];
            if (!why.empty()) {
                f.error = why;
                print("%-6s %-6s | failed: %s\n", name.c_str(), row.command.c_str(), why.c_str());
                continue;
            }
            f = figureOf(mine, row.ours.waits);
            print("%-6s %-6s | %8.2f %8.2f %6.2f |", name.c_str(), row.command.c_str(), f.wall.count(),
                  f.overhead.count(), f.cpu.count());
            if (row.peer) {
                const Figure p = figureOf(theirs, row.peer->waits);
                print(" %-30s %8.2f %8.2f %6.2f | %.2f %s\n", row.peer->name.c_str(), p.wall.count(),
                      p.overhead.count(), p.cpu.count(), f.overhead / p.overhead,
                      f.overhead <= p.overhead ? "(goal met)" : "(goal missed)");
            } else {
                print(" %-30s\n", "-");
            }
        }
    }

    // GNOME and KDE against our X11 figures.
    const auto& x11 = ours["X11"];
    for (const char* name : {"GNOME", "KDE"}) {
        if (!ours.count(name) || x11.empty()) continue;
        for (const auto& [command, f] : ours[name]) {
            const auto ref = x11.find(command);
            if (!f.error.empty() || ref == x11.end() || !ref->second.error.empty()) continue;
            const bool shot = command == "shot";
            const double ratio = shot ? f.wall / ref->second.wall : f.overhead / ref->second.overhead;
            const double goal = shot ? 2.0 : 1.5;
            print("%-6s %-6s | %s %.2f x X11 (goal %.1f: %s)\n", name, command.c_str(), shot ? "wall" : "overhead",
                  ratio, goal, ratio <= goal ? "met" : "missed");
        }
    }
    print("load average at the end %s\n", loadAverage().c_str());
    return 0;
}
