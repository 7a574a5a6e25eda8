// Runs one child program to its end under a deadline, and always reaps it.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "common/result.h"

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
    // text is then empty, or its end with `keepEnd`).
    std::string out;
    std::string err;
    bool outOverflowed = false;
    bool errOverflowed = false;
    // The limit passed and SIGTERM was sent.
    bool timedOut = false;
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

}  // namespace velm
