#include "leftovers.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>

#include "files.h"
#include "procs.h"

namespace velm::test {

namespace {

std::mutex guard;
std::vector<std::string>& noted() {
    static std::vector<std::string> folders;
    return folders;
}

}  // namespace

void noteTestFolder(const std::string& folder) {
    {
        const std::lock_guard lock(guard);
        noted().push_back(folder);
    }
    // One short write in append mode: whole lines even from tests running at once.
    const std::string list = VELM_TEST_FOLDERS;
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(list).parent_path(), ec);
    const int fd = open(list.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return;
    const std::string line = folder + "\n";
    (void)!write(fd, line.data(), line.size());
    close(fd);
}

std::vector<pid_t> leftBehind() {
    std::vector<std::string> removed;
    {
        const std::lock_guard lock(guard);
        for (const auto& folder : noted())
            if (!exists(folder)) removed.push_back(folder);
    }
    // A program's own clean-up may be ending still (wl-copy removes its
    // buffer folder through an rm of its own at exit): what is there after a
    // moment was left behind.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    for (;;) {
        std::vector<pid_t> left;
        for (const auto& folder : removed)
            for (const pid_t pid : processesUsing(folder)) left.push_back(pid);
        if (left.empty() || std::chrono::steady_clock::now() >= deadline) return left;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

}  // namespace velm::test
