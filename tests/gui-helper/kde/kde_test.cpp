// The helper and screencapture on a real KWin (virtual output, 1280x800),
// with a Qt window on Wayland as the peer.
#include <gtest/gtest.h>

#include "headless_desktops.h"

namespace velm::test {
namespace {

using std::chrono::seconds;

const std::string HELPER = binDir() + "/velm-gui-helper";
const std::string CAPTURE = binDir() + "/screencapture";

class Kde : public ::testing::Test {
protected:
    void start(const std::vector<std::string>& entries) {
        kwin_ = std::make_unique<HeadlessKWin>(entries);
        if (!kwin_->error().empty()) GTEST_SKIP() << kwin_->error();
        window_ = std::make_unique<ReportWindow>(kwin_->env(), "#3060d0");
        ASSERT_TRUE(window_->ready()) << "the report window did not come up";
    }

    Captured run(std::vector<std::string> argv) { return runCaptured({std::move(argv), kwin_->env(), {}, seconds(20)}); }

    std::unique_ptr<HeadlessKWin> kwin_;
    std::unique_ptr<ReportWindow> window_;
};

TEST_F(Kde, ScreencaptureWritesTheWorkspaceWithThePaintedWindow) {
    start({HELPER, CAPTURE});
    if (HasFatalFailure() || IsSkipped()) return;
    expectScreenShows(kwin_->env(), {0x30, 0x60, 0xd0});
}

TEST_F(Kde, WithoutDesktopEntriesEachProgramFailsWithOneLine) {
    start({});
    if (HasFatalFailure() || IsSkipped()) return;
    TempDir dir;
    const auto shot = run({CAPTURE, "-x", "-t", "png", dir.path() + "/screen.png"});
    EXPECT_EQ(shot.exitCode, 1);
    EXPECT_EQ(shot.err.rfind("screencapture: cannot capture the screen: ", 0), 0u) << shot.err;
    EXPECT_EQ(std::count(shot.err.begin(), shot.err.end(), '\n'), 1) << shot.err;
}

}  // namespace
}  // namespace velm::test
