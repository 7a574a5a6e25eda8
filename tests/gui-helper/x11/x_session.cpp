/*
 * Provides a gtest fixture that gives each test its own 640x480 Xvfb display with a probe window,
 * and exports DISPLAY for the test's own process. run passes DISPLAY to commands launched through
 * runCaptured, and the xclip helpers build on run to own and read selections. TearDown stops the
 * display and fails the test if any child process outlives it. Because the process is a child
 * subreaper, orphaned grandchildren are re-parented to it, so children(), which scans /proc for
 * this pid as parent, finds them too.
 */
#include "x_session.h"

#include <dirent.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

namespace velm::test {

void XSession::SetUp() {
    // Orphans of our children (the helper's detached keepers) come to us, so
    // the test can see them end.
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    xvfb_ = std::make_unique<Xvfb>(640, 480);
    // GTEST_SKIP in SetUp skips the test body when no X server could be started.
    if (!xvfb_->ok()) GTEST_SKIP() << "no X server for this test: " << xvfb_->error();
    setenv("DISPLAY", xvfb_->display().c_str(), 1);
    probe_ = std::make_unique<ProbeWindow>(xvfb_->display());
    ASSERT_TRUE(probe_->ok()) << "the probe window did not appear";
}

void XSession::TearDown() {
    auto survivors = endDisplay();
    EXPECT_TRUE(survivors.empty()) << survivors.size() << " process(es) outlived the display";
    unsetenv("DISPLAY");
}

Captured XSession::run(std::vector<std::string> argv, std::string input, std::chrono::milliseconds timeout) {
    Launch launch;
    launch.argv = std::move(argv);
    launch.env["DISPLAY"] = xvfb_->display();
    launch.input = std::move(input);
    launch.timeout = timeout;
    return runCaptured(launch);
}

void XSession::ownWithXclip(const std::string& selection, const std::string& text, const std::string& target) {
    // xclip forks a background owner; its streams go to /dev/null so this run ends at once.
    std::string command = "xclip -i -selection " + selection + (target.empty() ? "" : " -t " + target) +
                          " >/dev/null 2>&1";
    auto r = run({"/bin/sh", "-c", command}, text);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    // The shell can exit before the background xclip owns the selection, so this polls until a
    // read succeeds.
    ASSERT_TRUE(eventually([&] { return readWithXclip(selection, target).exitCode == 0; }));
}

Captured XSession::readWithXclip(const std::string& selection, const std::string& target) {
    std::vector<std::string> argv = {"/usr/bin/xclip", "-o", "-selection", selection};
    if (!target.empty()) {
        argv.push_back("-t");
        argv.push_back(target);
    }
    return run(argv, {}, std::chrono::seconds(10));
}

// Tests the condition at least once, even when the limit has already passed, then re-tests it
// every 10 ms until it holds or the deadline passes.
bool XSession::eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

std::vector<int> XSession::children() const {
    std::vector<int> out;
    const int self = getpid();
    DIR* proc = opendir("/proc");
    if (!proc) return out;
    while (dirent* entry = readdir(proc)) {
        // atoi gives 0 for names that are not numbers, such as "self", so those entries are
        // skipped.
        const int pid = std::atoi(entry->d_name);
        if (pid <= 0) continue;
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string line;
        std::getline(stat, line);
        // pid (comm) state ppid ...: comm may hold spaces, so read after the last ')'.
        auto close = line.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(line.substr(close + 1));
        char state = 0;
        int ppid = 0;
        rest >> state >> ppid;
        // Xvfb is a child of this process by design, so it is left out; stop() ends it.
        if (ppid == self && !(xvfb_ && pid == xvfb_->pid())) out.push_back(pid);
    }
    closedir(proc);
    return out;
}

std::vector<int> XSession::endDisplay() {
    // The probe window is closed before its server stops.
    probe_.reset();
    if (xvfb_) xvfb_->stop();
    std::vector<int> left;
    eventually(
        [&] {
            // Reaping exited children without blocking keeps zombies, which still list this
            // process as parent in /proc, out of the count.
            while (waitpid(-1, nullptr, WNOHANG) > 0) {
            }
            left = children();
            return left.empty();
        },
        std::chrono::seconds(5));
    // Children still alive after 5 s are killed and reaped. They are still returned, so TearDown
    // reports them.
    for (int pid : left) kill(pid, SIGKILL);
    for (int pid : left) waitpid(pid, nullptr, 0);
    return left;
}

}  // namespace velm::test
