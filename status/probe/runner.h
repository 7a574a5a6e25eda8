// Runs an external program under a time limit.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace velm {

struct RunResult {
    std::string out;  // standard output, strictly UTF-8; empty when it was not valid UTF-8
    int rc = 0;       // exit code, or the signal number when a signal ended the program
};

inline constexpr std::chrono::duration<double> RUN_DEFAULT_TIMEOUT{5.0};

// Starts `path` with `arguments`, collects its standard output and waits at most
// `timeout` for it to exit, then asks it to stop (SIGTERM) and waits a 2-second
// grace period before killing it. Nothing when the program cannot be started.
std::optional<RunResult> run(const std::string& path, const std::vector<std::string>& arguments,
                             std::chrono::duration<double> timeout = RUN_DEFAULT_TIMEOUT);

}  // namespace velm
