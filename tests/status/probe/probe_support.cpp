#include "probe_support.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace velm::test {

std::string shellScript(const TempDir& dir, const std::string& name, const std::string& body) {
    return dir.write(name, "#!/bin/sh\n" + body + "\n", 0755);
}

std::set<pid_t> childProcesses() {
    std::set<pid_t> children;
    const pid_t self = ::getpid();
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        if (!std::getline(stat, line)) continue;
        // pid (comm) state ppid ...; comm may hold spaces and parentheses.
        const auto close = line.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(line.substr(close + 1));
        char state = 0;
        pid_t parent = 0;
        rest >> state >> parent;
        if (parent == self) children.insert(static_cast<pid_t>(std::stol(name)));
    }
    return children;
}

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
