// `type` beside the clipboard histories customers run: CopyQ, a `wl-paste
// --watch` script, and a manager that takes every new selection over with a
// copy of its own (as Klipper and several Wayland history tools do). The typed
// text reaches the window and no history, the entries before it stay as they
// were, and the customer's clipboard comes back byte for byte. Then what the
// helper leaves serving the selections ends, without spinning, when its
// display server is killed under it.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <sstream>

#include "customer.h"
#include "files.h"
#include "procs.h"

namespace velm::test {
namespace {

using namespace std::chrono_literals;

// The rows of `kinds` on every release, without the whole shells' own
// managers (Plasma's is a test of its own).
std::vector<DesktopSpec> rowsOf(std::initializer_list<Kind> kinds) {
    std::vector<DesktopSpec> rows;
    for (const auto& desktop : everyDesktop(false, false))
        if (std::find(kinds.begin(), kinds.end(), desktop.kind) != kinds.end()) rows.push_back(desktop);
    return rows;
}
std::string rowName(const ::testing::TestParamInfo<DesktopSpec>& row) { return row.param.name(); }

// The text the helper types in every history test: found nowhere afterwards.
const std::string SECRET = "velm-s3cret-4711";

std::string answerFor(const std::string& text) {
    return "type ok (paste): " + std::to_string(text.size()) + " chars\n";
}

// A row whose report window has the focus, as the paste target.
class HistoryRow : public DesktopRow {
protected:
    void window() {
        window_ = customer_->window("#20c040", desktop_->outputs().front());
        ASSERT_TRUE(window_) << "the report window did not come up";
    }
    std::unique_ptr<ReportWindow> window_;
};

// CopyQ 6.4 keeps what it sees of the X clipboard in its history, and leaves
// out what is offered with application/x-copyq-hidden.
class CopyQHistory : public HistoryRow {
protected:
    // The copyq client's answer, in the session of the server.
    std::string copyq(const std::vector<std::string>& args) const {
        std::vector<std::string> argv = {"/usr/bin/copyq"};
        argv.insert(argv.end(), args.begin(), args.end());
        return runCaptured({desktop_->asUser(argv), env_, {}, 10s}).out;
    }
    std::vector<std::string> items() const {
        std::vector<std::string> all;
        const int count = std::atoi(copyq({"count"}).c_str());
        for (int i = 0; i < count; ++i) all.push_back(copyq({"read", std::to_string(i)}));
        return all;
    }
    Env env_;
};

TEST_P(CopyQHistory, TypedTextStaysOutOfTheHistory) {
    if (!start()) return;
    ASSERT_TRUE(exists("/usr/bin/copyq")) << "copyq is not installed";
    env_ = desktop_->env();
    const std::string rt = desktop_->runtimeDir();
    Background server(desktop_->asUser({"copyq"}), env_, rt + "/copyq.log");
    ASSERT_TRUE(eventually([&] { return copyq({"count"}) == "0\n"; }, 20s))
        << readFile(rt + "/copyq.log");

    // CopyQ's monitor comes up after its server answers and may lose a change
    // that comes meanwhile, and with it every later copy of the same text:
    // a new text each time until CopyQ lists one, then none of them stays.
    int probes = 0;
    ASSERT_TRUE(eventually(
        [&] {
            customer_->copy({{"text/plain;charset=utf-8", "probe " + std::to_string(++probes)}}, false);
            return eventually([&] { return copyq({"read", "0"}).starts_with("probe "); }, 2s);
        },
        20s));
    std::vector<std::string> removal = {"remove"};
    for (std::size_t i = 0; i < items().size(); ++i) removal.push_back(std::to_string(i));
    copyq(removal);
    ASSERT_TRUE(eventually([&] { return copyq({"count"}) == "0\n"; }));

    const std::vector<std::string> earlier = {"earlier entry", "an entry before it"};
    ASSERT_TRUE(customer_->copy({{"text/plain;charset=utf-8", earlier[1]}}, false));
    ASSERT_TRUE(eventually([&] { return copyq({"read", "0"}) == earlier[1]; }, 10s)) << copyq({"count"});
    ASSERT_TRUE(customer_->copy({{"text/plain;charset=utf-8", earlier[0]}}, false));
    ASSERT_TRUE(eventually([&] { return items() == earlier; }, 10s)) << copyq({"count"});
    const Items clipboard = customer_->selection(false);

    ASSERT_NO_FATAL_FAILURE(window());
    const auto r = helper({"type", SECRET});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, answerFor(SECRET));
    EXPECT_EQ(window_->line("text "), "text " + SECRET) << window_->said();
    EXPECT_TRUE(customer_->selection(false) == clipboard);
    EXPECT_EQ(items(), earlier);

    // CopyQ takes the clipboard's changes in turn: once it holds a later
    // copy it has passed over everything the helper offered.
    window_.reset();
    ASSERT_TRUE(customer_->copy({{"text/plain;charset=utf-8", "later entry"}}, false));
    ASSERT_TRUE(eventually([&] { return copyq({"read", "0"}) == "later entry"; }, 10s));
    const std::vector<std::string> expected = {"later entry", earlier[0], earlier[1]};
    EXPECT_EQ(items(), expected);

    // What CopyQ wrote of its history, which it saves as it exits.
    copyq({"exit"});
    EXPECT_TRUE(server.exitStatus(10s)) << "copyq did not exit";
    const std::string tab = rt + "/config/copyq/copyq_tab_JmNsaXBib2FyZA==.dat";
    EXPECT_NE(readFile(tab).find(earlier[1]), std::string::npos) << "no history saved at " << tab;
    for (const char* below : {"/config", "/data"}) {
        std::error_code ec;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(rt + below, ec)) {
            if (!entry.is_regular_file()) continue;
            EXPECT_EQ(readFile(entry.path()).find(SECRET), std::string::npos) << entry.path();
        }
    }
}

// CopyQ is this machine's, beside each release's X server.
INSTANTIATE_TEST_SUITE_P(Desktops, CopyQHistory, ::testing::ValuesIn(rowsOf({Kind::x11})), rowName);

// A history kept by `wl-paste --watch` with a script that leaves out what is
// marked secret: through CLIPBOARD_STATE where wl-clipboard sets it (2.3 and
// later), else by the hint among the offered types (Debian 12 has 2.1).
class WatchHistory : public HistoryRow {
protected:
    // Appends each new text of the selection to `history`, one a line.
    std::unique_ptr<Background> watch(bool primary, const std::string& history) const {
        const std::string which = primary ? " --primary" : "";
        const std::string script =
            "[ \"${CLIPBOARD_STATE:-}\" = sensitive ] && exit 0;"
            "wl-paste" + which + " --list-types 2>/dev/null | grep -qx x-kde-passwordManagerHint && exit 0;"
            "text=$(cat); [ -n \"$text\" ] && printf '%s\\n' \"$text\" >> \"$HISTORY\"; exit 0";
        Env env = desktop_->env();
        env["HISTORY"] = history;
        std::vector<std::string> argv = {"wl-paste"};
        if (primary) argv.push_back("--primary");
        argv.insert(argv.end(), {"--watch", "sh", "-c", script});
        return std::make_unique<Background>(desktop_->asUser(argv), env, history + ".log");
    }
};

TEST_P(WatchHistory, TypedTextStaysOutOfTheHistory) {
    if (!start()) return;
    TempDir dir;
    chmod(dir.path().c_str(), 0777);  // the session's user writes there
    struct Selection {
        bool primary;
        std::vector<std::string> earlier;
    };
    const Selection selections[] = {{false, {"first copy", "second copy"}}, {true, {"first pick", "second pick"}}};
    std::vector<std::unique_ptr<Background>> watchers;
    for (const auto& s : selections) {
        const std::string history = dir.path() + (s.primary ? "/primary" : "/clipboard");
        watchers.push_back(watch(s.primary, history));
        for (const auto& text : s.earlier) {
            ASSERT_TRUE(customer_->copy({{"text/plain;charset=utf-8", text}}, s.primary));
            ASSERT_TRUE(eventually([&] { return !readLines(history).empty() && readLines(history).back() == text; }))
                << readFile(history) << readFile(history + ".log");
        }
    }
    const Items clipboard = customer_->selection(false), primary = customer_->selection(true);

    ASSERT_NO_FATAL_FAILURE(window());
    const auto r = helper({"type", SECRET});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, answerFor(SECRET));
    EXPECT_EQ(window_->line("text "), "text " + SECRET) << window_->said();
    EXPECT_TRUE(customer_->selection(false) == clipboard);
    EXPECT_TRUE(customer_->selection(true) == primary);

    for (const auto& s : selections) {
        SCOPED_TRACE(s.primary ? "primary" : "clipboard");
        const std::string history = dir.path() + (s.primary ? "/primary" : "/clipboard");
        // A later copy seen by the script: every offer before it was too.
        ASSERT_TRUE(customer_->copy({{"text/plain;charset=utf-8", "later"}}, s.primary));
        ASSERT_TRUE(eventually([&] { return readLines(history).back() == "later"; })) << readFile(history);
        const auto lines = readLines(history);
        ASSERT_GE(lines.size(), 3u);
        EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 2), s.earlier);
        EXPECT_EQ(readFile(history).find(SECRET), std::string::npos) << readFile(history);
    }
}

INSTANTIATE_TEST_SUITE_P(Desktops, WatchHistory, ::testing::ValuesIn(rowsOf({Kind::sway})), rowName);

// A manager that copies every new selection and offers the copy itself, the
// helper's offer too: the paste still counts, and what is left once the
// helper is done is the customer's clipboard, every type of it byte for byte.
class ReowningManager : public HistoryRow {};

TEST_P(ReowningManager, TypeStillPastesAndTheCustomersClipboardComesBack) {
    if (!start()) return;
    TempDir dir;
    const Items clipboard = {{"image/png", std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16)},
                             {"text/html", "<b>customer's</b> clipboard"},
                             {"text/plain;charset=utf-8", "customer's clipboard"}};
    const Items primary = {{"text/plain;charset=utf-8", "customer's primary"}};
    ASSERT_TRUE(customer_->copy(clipboard, false));
    ASSERT_TRUE(customer_->copy(primary, true));
    std::vector<std::unique_ptr<Background>> managers;
    for (const bool onPrimary : {false, true}) {
        const std::string log = dir.path() + (onPrimary ? "/primary.log" : "/clipboard.log");
        std::vector<std::string> argv = {binDir() + "/velm_test_data_control", "manager"};
        if (onPrimary) argv.push_back("--primary");
        managers.push_back(std::make_unique<Background>(desktop_->asUser(argv), desktop_->env(), log));
        // It takes the customer's copy over as it starts.
        ASSERT_TRUE(eventually([&] { return readFile(log).find("re-owned") != std::string::npos; })) << readFile(log);
    }
    ASSERT_EQ(customer_->selection(false), clipboard);
    ASSERT_EQ(customer_->selection(true), primary);

    ASSERT_NO_FATAL_FAILURE(window());
    // Each round races the manager's copy of the helper's offer with the paste.
    std::string typed;
    for (int round = 1; round <= 5; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const auto r = helper({"type", "hello"});
        ASSERT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(r.out, answerFor("hello"));
        typed += "hello";
        EXPECT_EQ(window_->line("text "), "text " + typed) << window_->said();
        // Until the manager has copied the customer's content back, the
        // keeper offers the same.
        EXPECT_TRUE(eventually([&] { return customer_->selection(false) == clipboard; }))
            << readFile(dir.path() + "/clipboard.log");
        EXPECT_TRUE(eventually([&] { return customer_->selection(true) == primary; }))
            << readFile(dir.path() + "/primary.log");
    }
    // Not one line too many: no round pasted twice.
    EXPECT_FALSE(window_->line("text ", 500ms)) << window_->said();
    // Else the rounds raced nothing: the manager took the helper's offer over.
    const std::string copies = readFile(dir.path() + "/clipboard.log");
    EXPECT_NE(copies.find("x-kde-passwordManagerHint"), std::string::npos) << copies;
}

// Where data control lets the manager watch with no window: sway and KWin.
INSTANTIATE_TEST_SUITE_P(Desktops, ReowningManager, ::testing::ValuesIn(rowsOf({Kind::sway, Kind::kde})), rowName);

// The clock ticks a process has run for (user and system), or nothing once
// it has ended (a zombie included).
std::optional<long> cpuTicks(pid_t pid) {
    const std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::istringstream fields(stat.substr(close + 2));
    std::vector<std::string> f;
    for (std::string word; fields >> word;) f.push_back(word);
    // After the name: state is field 3, utime 14 and stime 15.
    if (f.size() < 13 || f[0] == "Z" || f[0] == "X") return std::nullopt;
    return std::stol(f[11]) + std::stol(f[12]);
}

// The desktop's display server (Xvfb or the compositor), among the processes this test started.
pid_t displayServer() {
    std::vector<pid_t> todo = {getpid()};
    while (!todo.empty()) {
        const pid_t parent = todo.back();
        todo.pop_back();
        for (const pid_t child : childrenOf(parent)) {
            const std::string name = processName(child);
            if (name == "sway" || name == "Xvfb" || name == "mutter" || name == "gnome-shell" ||
                name == "kwin_wayland")
                return child;
            todo.push_back(child);
        }
    }
    return -1;
}

class KilledDisplayServer : public HistoryRow {};

// The keepers end with their display server, at once: no busy loop on a
// connection gone, which would also burn the clock while they last.
TEST_P(KilledDisplayServer, KeepersEndWithoutSpinning) {
    // GNOME's PRIMARY is its Xwayland's, as in the customer's session.
    if (!start({.xwayland = true})) return;
    ASSERT_TRUE(customer_->copy({{"text/plain;charset=utf-8", "customer's clipboard"}}, false));
    ASSERT_TRUE(customer_->copy({{"text/plain;charset=utf-8", "customer's primary"}}, true));
    ASSERT_NO_FATAL_FAILURE(window());
    const auto r = helper({"type", "kept"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, answerFor("kept"));
    EXPECT_EQ(window_->line("text "), "text kept") << window_->said();
    const auto keepers = desktop_->keepers();
    ASSERT_FALSE(keepers.empty());

    const pid_t server = displayServer();
    ASSERT_GT(server, 0) << "no display server among this test's processes";
    std::vector<long> first, last;
    for (const pid_t keeper : keepers) first.push_back(cpuTicks(keeper).value_or(0));
    last = first;
    ASSERT_EQ(kill(server, SIGKILL), 0);
    const bool ended = eventually(
        [&] {
            bool any = false;
            for (std::size_t i = 0; i < keepers.size(); ++i)
                if (const auto ticks = cpuTicks(keepers[i])) {
                    last[i] = *ticks;
                    any = true;
                }
            return !any;
        },
        1s);
    std::string left;
    for (const pid_t keeper : keepers)
        if (cpuTicks(keeper)) left += describeProcess(keeper) + "\n";
    EXPECT_TRUE(ended) << "still serving:\n" << left;
    for (std::size_t i = 0; i < keepers.size(); ++i) EXPECT_LT(last[i] - first[i], 20) << keepers[i];
    // Its displays are dead: an X server (or Mutter, for its Xwayland) leaves
    // its sockets and locks behind, each lock naming the dead server.
    for (int n = 0; n < 64; ++n) {
        const std::string lock = "/tmp/.X" + std::to_string(n) + "-lock";
        std::string owner = readFile(lock);
        owner.erase(0, owner.find_first_not_of(' '));
        if (owner.empty() || std::atol(owner.c_str()) != server) continue;
        unlink(("/tmp/.X11-unix/X" + std::to_string(n)).c_str());
        unlink(lock.c_str());
    }
}

INSTANTIATE_TEST_SUITE_P(Desktops, KilledDisplayServer, ::testing::ValuesIn(everyDesktop(false)), rowName);

}  // namespace
}  // namespace velm::test
