// What is particular to KDE Plasma, on a real KWin: access by desktop entry.
#include <gtest/gtest.h>

#include <algorithm>

#include "headless_desktops.h"

namespace velm::test {
namespace {

using std::chrono::seconds;

const std::string HELPER = binDir() + "/velm-gui-helper";
const std::string CAPTURE = binDir() + "/screencapture";

TEST(Kde, WithoutDesktopEntriesEachProgramFailsWithOneLine) {
    HeadlessKWin kwin({}, std::nullopt, {}, Devices::none);
    if (!kwin.error().empty()) GTEST_SKIP() << kwin.error();
    TempDir dir;
    struct Case {
        std::vector<std::string> argv;
        const char* start;  // how its one line begins
    };
    const Case cases[] = {
        {{CAPTURE, "-x", "-t", "png", dir.path() + "/screen.png"}, "screencapture: cannot capture the screen: "},
        {{HELPER, "click", "10", "10"}, "click: KWin does not offer fake input"},
        {{HELPER, "key", "return"}, "key: KWin does not offer fake input"},
    };
    for (const auto& c : cases) {
        const auto r = runCaptured({c.argv, kwin.env(), {}, seconds(20)});
        EXPECT_EQ(r.exitCode, 1) << c.argv[1];
        EXPECT_EQ(r.err.rfind(c.start, 0), 0u) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    }
}

}  // namespace
}  // namespace velm::test
