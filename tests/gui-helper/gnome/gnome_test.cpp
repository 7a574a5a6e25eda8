// What is particular to GNOME, on a real headless Mutter: a session bus that
// goes away mid-command.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <thread>

#include "headless_desktops.h"

namespace velm::test {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

class Gnome : public OnADesktop {
protected:
    void SetUp() override { start(std::make_unique<HeadlessMutter>()); }
};

TEST_F(Gnome, BusGoneMidCommandGivesOneFailureLine) {
    // With no window to paste into, type waits for a paste long enough for
    // the bus to go away under it.
    window_.reset();
    TempDir dir;
    const std::string log = dir.path() + "/helper.log";
    Background typing({binDir() + "/velm-gui-helper", "type", "lost"}, desktop_->env(), log);
    std::this_thread::sleep_for(milliseconds(400));
    desktop_->stopBus();

    ASSERT_EQ(typing.exitStatus(seconds(10)), 1);
    std::ifstream in(log);
    const std::string out((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(out.rfind("type: ", 0), 0u) << out;
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
}

}  // namespace
}  // namespace velm::test
