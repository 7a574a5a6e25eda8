// Processes as /proc shows them: for fixtures that end everything they
// started, and for tests that look for what was left behind.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace velm::test {

// The processes whose parent is `parent`, zombies included.
std::vector<pid_t> childrenOf(pid_t parent);
// Its name (/proc/PID/comm); empty once it has gone.
std::string processName(pid_t pid);
// The value of `name` in the environment it was started with.
std::optional<std::string> environmentOf(pid_t pid, const std::string& name);
// The processes whose runtime folder (XDG_RUNTIME_DIR) or working folder is
// `folder` or below it: what a desktop of the tests started there, with every
// program started from its session, daemons included.
std::vector<pid_t> processesUsing(const std::string& folder);
// Asks each to end (SIGTERM), kills those still there 2 s later, and reaps
// those that are this process's children.
void endProcesses(const std::vector<pid_t>& pids);
// "PID user name: command line", for a failure message.
std::string describeProcess(pid_t pid);

}  // namespace velm::test
