// The helper's front end: process-wide values, argument resolution and the two
// output operations every command uses.
#pragma once

#include <csignal>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velm::helper {

using Args = std::vector<std::string>;

// Standard error; only die writes to it.
extern int STDERR;

inline constexpr std::string_view USAGE =
    "usage: velm-gui-helper <shot|click|move|type|key> ...  (or --args-file <path>)";

// The process's arguments (argv[0] left out), or the lines of the file named
// after a leading "--args-file". Dies when that file cannot be read as UTF-8.
Args resolveArgs(int argc, char* const* argv);
// Clears the words after the command's own (argv[2] on) in place, once read:
// any user may read a process's command line for as long as it runs, and a
// keeper forked from it for as long as it serves, and `type`'s words are
// often a password.
void forgetWords(int argc, char** argv);

// The lines of an args file: split at every line feed, empty pieces kept, one
// trailing empty piece dropped.
Args splitArgsLines(std::string_view text);

// An args file holds a command and its words; a bigger one is not ours.
inline constexpr std::size_t ARGS_FILE_MAX_BYTES = std::size_t{16} << 20;

// The whole file at `path` when it is a regular file of at most
// ARGS_FILE_MAX_BYTES, not reached through a final symbolic link, that the
// caller (the sudo user, under sudo) can read, and valid UTF-8.
std::optional<std::string> readUtf8File(const std::string& path);

// The number of a SIGTERM, SIGINT or SIGHUP that arrived while a command had
// stop signals deferred (deferStopSignals), or SIGALRM when its time bound
// asked it to stop (watchdog.h); else 0. The desktop's waits end early once
// it is set (DesktopRequest::stop).
inline volatile std::sig_atomic_t STOP_SIGNAL = 0;

// From now until the process ends, SIGTERM, SIGINT and SIGHUP only set
// STOP_SIGNAL, so the command can put back what it borrowed before it goes.
// A signal the process inherited as ignored stays ignored.
void deferStopSignals();

// The one success line, on standard output, written at once. Control
// characters in the message are escaped (escapedControls), so it stays one
// line. When it cannot be written, a failure line through die instead.
void note(std::string_view message);

// The one failure line, on standard error in a single write, escaped like
// note's; exit status 1.
[[noreturn]] void die(std::string_view message);

}  // namespace velm::helper
