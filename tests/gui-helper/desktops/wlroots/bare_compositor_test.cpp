// A compositor that offers none of the control protocols (a bare libwayland
// server with only a seat and an output) gets one clear line per command, and
// a socket that does not connect leaves the helper on X11.
#include <gtest/gtest.h>
#include <wayland-server.h>

#include <thread>

#include "process.h"
#include "xvfb.h"

namespace velm::test {
namespace {

// A Wayland server in a thread of the test, announcing a seat and an output
// that answer nothing.
class BareCompositor {
public:
    BareCompositor() {
        display_ = wl_display_create();
        wl_global_create(display_, &wl_seat_interface, 1, nullptr, [](wl_client*, void*, uint32_t, uint32_t) {});
        wl_global_create(display_, &wl_output_interface, 1, nullptr, [](wl_client*, void*, uint32_t, uint32_t) {});
        socket_ = dir_.path() + "/bare-0";
        if (wl_display_add_socket(display_, socket_.c_str()) != 0) socket_.clear();
        thread_ = std::thread([this] { wl_display_run(display_); });
    }
    ~BareCompositor() {
        wl_display_terminate(display_);
        thread_.join();
        wl_display_destroy(display_);
    }
    bool ok() const { return !socket_.empty(); }
    // WAYLAND_DISPLAY may name a socket by its absolute path.
    std::map<std::string, std::optional<std::string>> env() const {
        return {{"WAYLAND_DISPLAY", socket_}, {"XDG_RUNTIME_DIR", dir_.path()}, {"DISPLAY", std::nullopt}};
    }

private:
    TempDir dir_;
    wl_display* display_;
    std::string socket_;
    std::thread thread_;
};

Captured helperWith(const std::map<std::string, std::optional<std::string>>& env, const std::vector<std::string>& args) {
    Launch launch;
    launch.argv = {binDir() + "/velm-gui-helper"};
    launch.argv.insert(launch.argv.end(), args.begin(), args.end());
    launch.env = env;
    return runCaptured(launch);
}

TEST(HelperOnBareCompositor, EachCommandNamesWhatIsMissing) {
    BareCompositor bare;
    ASSERT_TRUE(bare.ok());
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{"move", "1", "2"}, "move: this desktop offers no pointer control\n"},
        {{"click", "1", "2"}, "click: this desktop offers no pointer control\n"},
        {{"key", "return"}, "key: this desktop offers no keyboard control\n"},
        {{"type", "x"}, "type: this desktop offers no keyboard control\n"},
    };
    for (const auto& [args, line] : cases) {
        SCOPED_TRACE(args[0]);
        const auto r = helperWith(bare.env(), args);
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, line);
    }
    Launch shot;
    shot.argv = {binDir() + "/screencapture", "-x", "-t", "png", "/nonexistent/s.png"};
    shot.env = bare.env();
    const auto r = runCaptured(shot);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, "screencapture: cannot capture the screen: this desktop offers no screen capture\n");
}

TEST(HelperOnBareCompositor, AWaylandDisplayThatDoesNotConnectIsNotWayland) {
    Xvfb x;
    if (!x.ok()) GTEST_SKIP() << x.error();
    TempDir dir;
    const auto r = helperWith({{"WAYLAND_DISPLAY", "wayland-9"}, {"XDG_RUNTIME_DIR", dir.path()}, {"DISPLAY", x.display()}},
                              {"move", "1", "2"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "move ok: 1.0,2.0\n");
}

}  // namespace
}  // namespace velm::test
