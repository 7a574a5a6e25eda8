#include "front_end.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "commands.h"
#include "common/account.h"
#include "common/output.h"
#include "common/read_file.h"
#include "common/utf8.h"
#include "display_lock.h"
#include "time_limits.h"
#include "watchdog.h"

namespace velm::helper {

int STDERR = STDERR_FILENO;

namespace {

// The desktop a command has open, whose presses a failure exit releases.
Desktop* OPEN_DESKTOP = nullptr;

}  // namespace

std::optional<std::string> readUtf8File(const std::string& path) {
    // With the rights of whoever asked (the sudo user, under sudo), and never
    // through a final symbolic link: root reads no file for a caller that
    // the caller could not.
    const FilesAs as(sudoCaller());
    if (!as.ok()) return std::nullopt;
    auto bytes = readFile(path, {.limit = ARGS_FILE_MAX_BYTES});
    if (!bytes || !isValidUtf8(*bytes)) return std::nullopt;
    return bytes;
}

Args splitArgsLines(std::string_view text) {
    Args pieces;
    for (;;) {
        const auto lf = text.find('\n');
        pieces.emplace_back(text.substr(0, lf));
        if (lf == std::string_view::npos) break;
        text.remove_prefix(lf + 1);
    }
    if (pieces.back().empty()) pieces.pop_back();
    return pieces;
}

Args resolveArgs(int argc, char* const* argv) {
    Args list;
    for (int i = 1; i < argc; ++i) list.emplace_back(argv[i]);
    if (list.size() < 2 || list[0] != "--args-file") return list;
    const std::string& path = list[1];
    const auto text = readUtf8File(path);
    if (!text) die("cannot read args-file: " + path);
    return splitArgsLines(*text);
}

void forgetWords(int argc, char** argv) {
    for (int i = 2; i < argc; ++i) std::memset(argv[i], 0, std::strlen(argv[i]));
}

void note(std::string_view message) {
    // Echoed words may hold line breaks and terminal controls; the answer stays one line.
    // The line is the answer: one that never reached its reader is no success.
    if (const Status put = writeLine(STDOUT_FILENO, message); !put) die("cannot write the result: " + put.error());
}

void die(std::string_view message) {
    // Nothing this run pressed stays down; taken first, so a failure inside
    // the release cannot come back here.
    if (Desktop* desktop = std::exchange(OPEN_DESKTOP, nullptr)) desktop->releaseAll();
    // One write carries the whole line; only a partial write or a signal makes a second.
    // Nothing is left to report a failure of this one to.
    (void)writeLine(STDERR, message);
    std::exit(exit_code::failure);
}

DesktopLimits DESKTOP_LIMITS;

void CloseDesktop::operator()(Desktop* desktop) const {
    if (OPEN_DESKTOP == desktop) OPEN_DESKTOP = nullptr;
    delete desktop;
}

OpenedDesktop openDesktop(const DesktopOpener& opener, std::string_view command) {
    const std::string unreachable = std::string(command) + ": cannot open display";
    armWatchdog(DESKTOP_LIMITS.open, unreachable);
    if (opener.prepare) opener.prepare();
    disarmWatchdog();
    // A stop signal from here on waits until what the command pressed or
    // borrowed has been given back; the wait for the display's turn ends at it.
    deferStopSignals();
    armWatchdog(TURN_LIMIT, std::string(command) + ": another velm-gui-helper is still using the display");
    const bool locked = lockDisplay();
    disarmWatchdog();
    if (!locked) stopIfAsked(command);
    armWatchdog(DESKTOP_LIMITS.open, unreachable);
    const desktops::DesktopRequest request{std::string(command), desktops::needsOf(command), &STOP_SIGNAL,
                                           [](const std::string& line) { die(line); }};
    OpenedDesktop desktop(opener.open(request).release());
    disarmWatchdog();
    if (!desktop) die(unreachable);
    OPEN_DESKTOP = desktop.get();
    // From here to the end of the process; forked keepers are not bound by it.
    // Past it, the command is asked to give back what it holds first.
    holdingDesktop();
    armWatchdog(DESKTOP_LIMITS.command, unreachable);
    return desktop;
}

void stopIfAsked(std::string_view command) {
    // The watchdog asks with SIGALRM, and its own line says why.
    if (STOP_SIGNAL == SIGALRM) die(watchdogLine());
    if (STOP_SIGNAL) die(std::string(command) + ": interrupted by " + signalName(STOP_SIGNAL));
}

namespace {

void onStopSignal(int signal) { STOP_SIGNAL = signal; }

}  // namespace

void deferStopSignals() {
    for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
        struct sigaction old {};
        if (sigaction(signal, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
        struct sigaction action {};
        action.sa_handler = onStopSignal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = 0;  // no SA_RESTART: a wait in progress sees the signal at once
        sigaction(signal, &action, nullptr);
    }
}

}  // namespace velm::helper
