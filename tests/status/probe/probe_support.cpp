/*
 * Test helpers built on the process and /proc views: a script writer, the set of child pids, a
 * count of open descriptors and elapsed steady-clock seconds.
 */
#include "probe_support.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "procs.h"

namespace velm::test {

std::string shellScript(const TempDir& dir, const std::string& name, const std::string& body) {
    return dir.write(name, "#!/bin/sh\n" + body + "\n", 0755);
}

std::set<pid_t> childProcesses() {
    const auto children = childrenOf(::getpid());
    return {children.begin(), children.end()};
}

// The listing's own descriptor is among those counted. If the directory cannot be opened the
// iterator is the end iterator and the result is 0.
std::size_t openDescriptorCount() {
    std::size_t count = 0;
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator("/proc/self/fd", ec); it != std::filesystem::directory_iterator();
         it.increment(ec))
        ++count;
    return count;
}

double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace velm::test
