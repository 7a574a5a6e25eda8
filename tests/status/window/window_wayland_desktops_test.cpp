// The real velm-status window, natively on Wayland (qt6-wayland), on sway, GNOME and KDE of
// every release: the whole window with its frame on the screen, and a second start that hands
// over to it instead of opening another. The screenshots stay in build/test-artifacts.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

#include "headless_desktops.h"
#include "picture.h"
#include "window_fixture.h"

namespace velm::test {
namespace {

using namespace std::chrono_literals;

std::vector<DesktopSpec> waylandDesktops() {
    auto all = everyDesktop(false);
    std::erase_if(all, [](const DesktopSpec& d) { return d.kind == Kind::x11; });
    return all;
}

struct Box {
    int left = 0, top = 0, right = -1, bottom = -1;  // inclusive; empty when right < left
    int width() const { return right - left + 1; }
    int height() const { return bottom - top + 1; }
};

// The window's light grey, of its face and of the frame Qt draws where the desktop draws none.
constexpr std::array<int, 3> WINDOW_GREY = {0xef, 0xef, 0xef};

// Where `picture` has the window's grey, leaving out what had it `before`
// the window came (a shell's panels may share it).
Box windowIn(const Picture& picture, const Picture* before = nullptr) {
    Box box{picture.width, picture.height, -1, -1};
    for (int y = 0; y < picture.height; ++y) {
        for (int x = 0; x < picture.width; ++x) {
            if (picture.at(x, y) != WINDOW_GREY) continue;
            if (before && x < before->width && y < before->height && before->at(x, y) == WINDOW_GREY) continue;
            box.left = std::min(box.left, x);
            box.right = std::max(box.right, x);
            box.top = std::min(box.top, y);
            box.bottom = std::max(box.bottom, y);
        }
    }
    return box;
}

bool operator==(const Box& a, const Box& b) {
    return std::tie(a.left, a.top, a.right, a.bottom) == std::tie(b.left, b.top, b.right, b.bottom);
}

class StatusWindowOn : public ::testing::TestWithParam<DesktopSpec> {
protected:
    std::optional<Picture> shot(const std::string& path) {
        const auto r = runCaptured({{binDir() + "/screencapture", "-x", "-t", "png", path}, desktop_->env(), {}, 20s});
        if (r.exitCode != 0) return std::nullopt;
        return readPng(path);
    }

    std::unique_ptr<HeadlessDesktop> desktop_;
};

TEST_P(StatusWindowOn, TheWholeWindowShowsAndASecondStartKeepsIt) {
    // The window as the customer sees it, in the frame their desktop draws.
    DesktopSetup framed;
    framed.frames = true;
    desktop_ = startDesktop(GetParam(), framed);
    if (!desktop_->error().empty()) GTEST_SKIP() << desktop_->error();
    const std::filesystem::path artifacts = std::filesystem::path(binDir()).parent_path() / "test-artifacts";
    std::filesystem::create_directories(artifacts);
    const std::string name = "velm-status-" + GetParam().name();
    TempDir dir;  // velm-status's own runtime folder, for its instance socket
    chmod(dir.path().c_str(), 0700);
    if (const auto cannotCapture = desktop_->captureUnavailable()) {
        // The window, shown by this compositor, draws itself: its face without the frame.
        const std::string own = (artifacts / (name + "-own.png")).string();
        Env env = desktop_->env();
        env["QT_QPA_PLATFORM"] = "wayland";
        env["QT_QPA_PLATFORMTHEME"] = "generic";
        env["XDG_RUNTIME_DIR"] = dir.path();
        env["WAYLAND_DISPLAY"] = desktop_->env().at("XDG_RUNTIME_DIR").value() + "/" +
                                 desktop_->env().at("WAYLAND_DISPLAY").value();
        const auto r = runCaptured({{binDir() + "/velm_test_window_grab", own}, env, {}, 30s});
        ASSERT_EQ(r.exitCode, 0) << "the compositor did not show the window: " << r.out << r.err;
        const auto picture = readPng(own);
        ASSERT_TRUE(picture) << own;
        EXPECT_EQ(picture->width, 460);
        EXPECT_EQ(windowIn(*picture).width(), 460) << own;
        GTEST_SKIP() << *cannotCapture << ": the window drew itself into " << own
                     << "; its place on the screen and a second start are not seen here";
    }
    const auto empty = shot(dir.path() + "/empty.png");
    ASSERT_TRUE(empty) << "no picture of the empty desktop";

    Env env = desktop_->env();
    // The socket as a path: the window's runtime folder is its own.
    env["WAYLAND_DISPLAY"] = desktop_->env().at("XDG_RUNTIME_DIR").value() + "/" +
                             desktop_->env().at("WAYLAND_DISPLAY").value();
    env["XDG_RUNTIME_DIR"] = dir.path();
    env["QT_QPA_PLATFORM"] = std::nullopt;
    // The window is found by Qt's own grey; a Plasma session's theme paints
    // it in Breeze's, so here it keeps Qt's plain theme.
    env["QT_QPA_PLATFORMTHEME"] = "generic";
    env["XDG_ACTIVATION_TOKEN"] = std::nullopt;
    env["LSAN_OPTIONS"] = "suppressions=" + dir.write("lsan.supp", SYSTEM_LEAKS);
    Background window(desktop_->asUser({binDir() + "/velm-status"}), env, (artifacts / (name + ".log")).string());

    // The window is up once the picture holds a box as wide as the window, and stays so.
    const std::string path = (artifacts / (name + ".png")).string();
    Box box;
    const auto shown = [&] {
        const auto now = shot(path);
        if (!now) return false;
        const Box was = box;
        box = windowIn(*now, &*empty);
        return box.width() >= 460 && box == was;
    };
    ASSERT_TRUE(eventually(shown, 30s)) << "no whole window on the screen; see " << path;
    // Every edge of the window inside the screen, none cut off.
    EXPECT_GT(box.left, 0);
    EXPECT_GT(box.top, 0);
    EXPECT_LT(box.right, empty->width - 1);
    EXPECT_LT(box.bottom, empty->height - 1);

    // A terminal over it takes the focus; a second start brings the window back up, whole.
    // The window's face whole is the size it first showed; where it stands
    // the compositor may still change as its frame arrives. Qt on sway may first
    // map the face one row short and grow it a moment later: a row is not a cover.
    const Box first = box;
    const auto whole = [&](const Box& b) {
        return b.width() == first.width() && std::abs(b.height() - first.height()) <= 1;
    };
    auto terminal = desktop_->terminal("sleep 60", dir.path() + "/terminal.log");
    const auto covered = [&] {
        const auto now = shot(dir.path() + "/covered.png");
        return now && !whole(windowIn(*now, &*empty));
    };
    const bool wasCovered = eventually(covered, 3s);
    startAgain(env);
    const std::string again = (artifacts / (name + "-again.png")).string();
    if (GetParam().kind == Kind::gnome && wasCovered) {
        // Mutter raises a window only for a launcher's activation token; for the token the
        // window asks for itself it marks the window as wanting attention, which the shell
        // shows and a bare Mutter does not.
        const auto now = shot(again);
        ASSERT_TRUE(now);
        std::cerr << "GNOME raises a window only for a launcher's token: the raise is not seen here\n";
        return;
    }
    if (!wasCovered) std::cerr << "the terminal did not cover the window here: only its place is checked\n";
    const auto raised = [&] {
        const auto now = shot(again);
        return now && whole(windowIn(*now, &*empty));
    };
    EXPECT_TRUE(eventually(raised, 10s)) << "the window is not back up as it was; see " << again;
}

INSTANTIATE_TEST_SUITE_P(Wayland, StatusWindowOn, ::testing::ValuesIn(waylandDesktops()),
                         [](const auto& desktop) { return desktop.param.name(); });

}  // namespace
}  // namespace velm::test
