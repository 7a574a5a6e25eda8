// Runs a program for a test and captures what it writes.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "env.h"
#include "files.h"

namespace velm::test {

struct Captured {
    int exitCode = -1;   // -1 when ended by a signal
    int signal = 0;      // the signal that ended it, or 0
    bool timedOut = false;
    std::string out;
    std::string err;
};

struct Launch {
    std::vector<std::string> argv;                          // argv[0] is the program path
    Env env;                                                 // set (value) or unset (nothing)
    std::string input;                                       // standard input
    std::chrono::milliseconds timeout{std::chrono::seconds(30)};
};

// Runs to the end (killed with SIGKILL after `timeout`) and reaps the child.
Captured runCaptured(const Launch& launch);

// A program left running while a test drives it (looked up on PATH when the name
// has no slash); ended with SIGTERM, then SIGKILL, and reaped with the object.
class Background {
public:
    // `log` takes its standard output and error; empty keeps the test's own.
    explicit Background(const std::vector<std::string>& argv, const Env& env = {}, const std::string& log = "");
    ~Background();
    Background(const Background&) = delete;
    Background& operator=(const Background&) = delete;

    // The exit status once the program has ended on its own within `limit`
    // (128 + the signal number when a signal ended it).
    std::optional<int> exitStatus(std::chrono::milliseconds limit);
    // The process id while it has not been reaped, else -1.
    int pid() const { return pid_; }

private:
    int pid_ = -1;
};

// The strings as the null-terminated pointer array execve takes; valid while
// `strings` lives unchanged.
std::vector<char*> pointers(std::vector<std::string>& strings);

// Directory of the built programs (build/bin), from the VELM_BIN_DIR definition.
std::string binDir();

}  // namespace velm::test
