/*
 * Gives each test a private Xvfb display: SetUp starts the server, points DISPLAY at it for this
 * process and waits for a probe window, and run passes the same display to child programs. Because
 * the process is made a child subreaper, background xclip owners and other orphaned descendants
 * are reparented to it. TearDown's endDisplay can therefore reap them, kill whatever lingers past
 * five seconds, and fail the test if any did. SetUp must come before run, since run reads xvfb_.
 */
#include "x_session.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "procs.h"

namespace velm::test {

void XSession::SetUp() {
    // Orphans of our children (the helper's detached keepers) come to us, so
    // the test can see them end.
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    xvfb_ = std::make_unique<Xvfb>(640, 480);
    if (!xvfb_->ok()) GTEST_SKIP() << "no X server for this test: " << xvfb_->error();
    display_.emplace(Env{{"DISPLAY", xvfb_->display()}});
    probe_ = std::make_unique<ProbeWindow>(xvfb_->display());
    ASSERT_TRUE(probe_->ok()) << "the probe window did not appear";
}

void XSession::TearDown() {
    auto survivors = endDisplay();
    EXPECT_TRUE(survivors.empty()) << survivors.size() << " process(es) outlived the display";
    display_.reset();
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
    // The shell returns as soon as xclip forks, so this polls until a read succeeds, which means
    // the background owner is serving before the caller continues.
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

std::vector<int> XSession::children() const {
    std::vector<int> out;
    for (const pid_t pid : childrenOf(getpid()))
        if (!(xvfb_ && pid == xvfb_->pid())) out.push_back(pid);
    return out;
}

std::vector<int> XSession::endDisplay() {
    probe_.reset();
    if (xvfb_) xvfb_->stop();
    std::vector<int> left;
    eventually(
        [&] {
            // Reaps exited children, adopted orphans included, without blocking, before listing
            // what remains.
            while (waitpid(-1, nullptr, WNOHANG) > 0) {
            }
            left = children();
            return left.empty();
        },
        std::chrono::seconds(5));
    // Whatever is still alive after the wait is killed and then waited for. The list is still
    // returned so that TearDown reports it.
    for (int pid : left) kill(pid, SIGKILL);
    for (int pid : left) waitpid(pid, nullptr, 0);
    return left;
}

}  // namespace velm::test
