// The Xvfb fixture itself: a reachable display while alive, nothing left after.
#include <gtest/gtest.h>
#include <signal.h>
#include <xcb/xcb.h>

#include "xvfb.h"

namespace {

TEST(XvfbFixture, ServesADisplayOfTheAskedSizeAndLeavesNothingBehind) {
    pid_t pid = -1;
    {
        velm::test::Xvfb x(320, 200);
        if (!x.ok()) GTEST_SKIP() << x.error();
        pid = x.pid();
        int screenNo = 0;
        xcb_connection_t* c = xcb_connect(x.display().c_str(), &screenNo);
        ASSERT_EQ(xcb_connection_has_error(c), 0);
        const xcb_screen_t* s = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
        EXPECT_EQ(s->width_in_pixels, 320);
        EXPECT_EQ(s->height_in_pixels, 200);
        EXPECT_EQ(s->root_depth, 24);
        xcb_disconnect(c);
    }
    // Reaped: the pid no longer names a process of ours.
    EXPECT_NE(kill(pid, 0), 0);
}

TEST(XvfbFixture, TwoServersGetDifferentDisplays) {
    velm::test::Xvfb a, b;
    if (!a.ok() || !b.ok()) GTEST_SKIP() << a.error() << b.error();
    EXPECT_NE(a.display(), b.display());
}

}  // namespace
