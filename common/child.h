// Runs one child program to its end under a deadline, and always reaps it:
// runChild starts it, watchChild watches one started otherwise (as another
// user, in a session of its own) to the same rules.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "common/unique_fd.h"

namespace velm {

// What a child's standard output or error is connected to.
enum class ChildStream {
    inherit,  // the caller's own
    discard,  // /dev/null
    capture,  // a pipe, read into the outcome (bounded)
};

struct ChildOptions {
    ChildStream out = ChildStream::capture;
    ChildStream err = ChildStream::discard;
    // A captured stream beyond this size is read on and dropped, or with
    // `keepEnd` only its last `captureLimit` bytes are kept.
    std::size_t captureLimit = 64 * 1024 * 1024;
    bool keepEnd = false;
    // Time from the start until SIGTERM, then until SIGKILL.
    std::chrono::steady_clock::duration limit = std::chrono::seconds(5);
    std::chrono::steady_clock::duration grace = std::chrono::seconds(2);
    // The child leads a process group of its own, and the signals go to the
    // whole group; whatever of the group is left when the call returns is killed.
    bool ownGroup = false;
};

struct ChildOutcome {
    // Exit code, or the number of the signal that ended the child; -1 when its
    // status could not be observed.
    int status = -1;
    bool signaled = false;
    // Captured streams; `...Overflowed` when one passed the capture limit (its
    // text is then empty, or its end with `keepEnd`), or for standard output
    // handed on (WatchOptions::takeOut) when it was refused.
    std::string out;
    std::string err;
    bool outOverflowed = false;
    bool errOverflowed = false;
    // The limit passed and SIGTERM was sent.
    bool timedOut = false;
    // The last stop signal this process got while watching and passed on
    // (WatchOptions::passOnStopSignals), or 0.
    int stopSignal = 0;
};

// Starts `argv[0]` (a path, not searched) with `argv`, the environment and the
// working directory of the caller, and waits for it: at `limit` it is asked to
// stop (SIGTERM), after `grace` more it is killed (SIGKILL). Signals go through
// a process descriptor, so a recycled process id is never hit. The child starts
// with no blocked and no ignored signals. Captured output that a descendant
// still holds open after the child has ended is awaited at most `grace`, so the
// call returns within `limit` + `grace` and a fraction of a second. The child
// is always reaped (a child stuck in the kernel after SIGKILL by a thread left
// behind). Fails, with the reason, when the child cannot be started or an
// argument holds a NUL. Safe to call from many threads.
Result<ChildOutcome> runChild(const std::vector<std::string>& argv, const ChildOptions& options);

// How watchChild watches a child the caller started.
struct WatchOptions {
    // The child is asked to stop (SIGTERM) at `deadline`, and killed `grace`
    // later; `ownGroup`: the signals go to its whole process group, and
    // whatever of the group is left when the call returns is killed.
    std::chrono::steady_clock::time_point deadline;
    std::chrono::steady_clock::duration grace = std::chrono::seconds(2);
    bool ownGroup = false;
    // After the child's end, how long its pipes are still read.
    std::chrono::steady_clock::duration drain = std::chrono::seconds(2);
    // Each captured stream keeps at most `captureLimit` bytes: its first
    // line only with `firstLine` (a line feed ends it). Past `readLimit`
    // bytes a captured stream is no longer read: its pipe is closed. Output
    // handed on (`takeOut`) is bounded by its taker alone.
    std::size_t captureLimit = 64 * 1024 * 1024;
    bool firstLine = false;
    std::size_t readLimit = SIZE_MAX;
    // Standard error keeps its last `captureLimit` bytes instead (where a
    // program's last word on why it failed is).
    bool errKeepsEnd = false;
    // Standard output handed on as it comes instead of kept; a false answer
    // refuses the rest, and the child is killed.
    std::function<bool(std::string_view)> takeOut;
    // SIGTERM, SIGINT and SIGHUP that this process gets meanwhile are passed
    // on to the child (not its group); the caller must be single-threaded.
    bool passOnStopSignals = false;
};

// Watches the child `pid`, started by the caller with `out` and `err` the
// read ends of its standard output and error (either may be invalid), to its
// end as WatchOptions say, and reaps it. `status` is -1 when its end could
// not be observed.
ChildOutcome watchChild(pid_t pid, UniqueFd out, UniqueFd err, const WatchOptions& options);

}  // namespace velm
