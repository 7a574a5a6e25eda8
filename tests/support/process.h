// Runs a program for a test and captures what it writes.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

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
    std::map<std::string, std::optional<std::string>> env;  // set (value) or unset (nothing)
    std::string input;                                       // standard input
    std::chrono::milliseconds timeout{std::chrono::seconds(30)};
};

// Runs to the end (killed with SIGKILL after `timeout`) and reaps the child.
Captured runCaptured(const Launch& launch);

// Directory of the built programs (build/bin), from the VELM_BIN_DIR definition.
std::string binDir();

// A fresh directory removed with its contents on destruction.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    // Writes a file below the directory; `mode` applies when not 0.
    std::string write(const std::string& name, const std::string& content, unsigned mode = 0) const;

private:
    std::string path_;
};

}  // namespace velm::test
