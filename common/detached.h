// Starts a long-lived helper process that outlives its caller: detached from
// the caller's session and descriptors, and never a zombie of the caller's.
#pragma once

#include <chrono>
#include <functional>

namespace velm {

// Runs `body` in a new process, orphaned at once (double fork) and in a session
// of its own, with standard streams on /dev/null, the working directory "/",
// SIGPIPE and SIGHUP ignored, SIGTERM and SIGINT at their defaults, no signal
// blocked, and every other descriptor of the caller closed. `body` calls its
// argument once, with true when it is ready to serve (false when it cannot),
// and the process ends when `body` returns. True when it said ready within `startLimit`. `body` runs
// after fork() without exec, so the caller must be single-threaded.
bool startDetached(const std::function<void(const std::function<void(bool)>& ready)>& body,
                   std::chrono::milliseconds startLimit);

}  // namespace velm
