// Runs an external program under a time limit.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace velm {

struct RunResult {
    std::string out;  // standard output, strictly UTF-8; empty when it was not valid UTF-8 or passed 64 MiB
    int rc = 0;       // exit code, or the signal number when a signal ended the program
};

inline constexpr std::chrono::duration<double> RUN_DEFAULT_TIMEOUT{5.0};

// Starts `path` with `arguments`, collects its standard output and waits at most
// `timeout` for it to exit, then asks it to stop (SIGTERM) and waits a 2-second
// grace period before killing it (SIGKILL). Nothing when the program cannot be
// started (also when `path` or an argument holds a NUL).
//
// Standard error goes to /dev/null. Standard input and the environment are
// inherited; signal mask and ignored signals are not. The program leads a
// process group of its own: the signals go to the whole group, and what is
// left of it when the call returns is killed. The program is always reaped.
// Output that a descendant still holds open after the program has ended is
// awaited at most one grace period, so the call returns within `timeout` + 2 s
// and a fraction of a second. Safe to call from many threads.
std::optional<RunResult> run(const std::string& path, const std::vector<std::string>& arguments,
                             std::chrono::duration<double> timeout = RUN_DEFAULT_TIMEOUT);

}  // namespace velm
