// The real velm-status window as sway shows it (the sway of the desktop tests), with Qt's
// native Wayland platform (no Xwayland): what sway's tree tells of it (its app id, a native
// window, floating at its fixed size), a second start that opens no other, a screenshot.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "headless_desktops.h"
#include "window_fixture.h"

namespace velm::test {
namespace {

using namespace std::chrono_literals;
// The windows of `tree` titled `title`.
void windowsTitled(const nlohmann::json& node, const std::string& title, std::vector<nlohmann::json>& found) {
    if (node.value("name", nlohmann::json()) == title && node.contains("app_id")) found.push_back(node);
    for (const char* children : {"nodes", "floating_nodes"}) {
        if (node.contains(children)) {
            for (const auto& child : node[children]) windowsTitled(child, title, found);
        }
    }
}

std::vector<nlohmann::json> windowsTitled(const HeadlessSway& sway, const std::string& title) {
    std::vector<nlohmann::json> found;
    const auto tree = nlohmann::json::parse(sway.sway().message({"-r", "-t", "get_tree"}).out, nullptr, false);
    windowsTitled(tree, title, found);
    return found;
}

TEST(WindowWayland, NativeWindowOnSwayKeepsItsSizeAndASecondStartOpensNoOther) {
    // The sway of the desktop tests, without the borders and title bars it draws by default.
    HeadlessSway sway;
    if (!sway.error().empty()) GTEST_SKIP() << sway.error();
    // The socket as a path: clients find it whatever their own runtime folder.
    const std::string socket = sway.runtimeDir() + "/" + sway.env().at("WAYLAND_DISPLAY").value();
    TempDir dir;  // velm-status's own runtime folder, for its instance socket
    chmod(dir.path().c_str(), 0700);
    const std::string suppressions = dir.write("lsan.supp", SYSTEM_LEAKS);
    const Env env = {{"WAYLAND_DISPLAY", socket}, {"XDG_RUNTIME_DIR", dir.path()},
                     {"DISPLAY", std::nullopt},          {"QT_QPA_PLATFORM", std::nullopt},
                     {"XDG_ACTIVATION_TOKEN", std::nullopt}, {"LSAN_OPTIONS", "suppressions=" + suppressions}};
    const std::filesystem::path artifacts = std::filesystem::path(binDir()).parent_path() / "test-artifacts";
    std::filesystem::create_directories(artifacts);
    Background first({binDir() + "/velm-status"}, env, (artifacts / "velm-status-sway.log").string());

    std::vector<nlohmann::json> windows;
    ASSERT_TRUE(waitFor([&] { return !(windows = windowsTitled(sway, "dedaru")).empty(); }, 30s))
        << "no window titled dedaru on sway; see " << (artifacts / "velm-status-sway.log").string();
    const nlohmann::json& window = windows.front();
    EXPECT_EQ(window.value("app_id", nlohmann::json()), "velm-status");
    EXPECT_EQ(window.value("shell", ""), "xdg_shell") << "not a native Wayland window";
    // sway floats a window whose smallest and largest sizes are the same.
    EXPECT_EQ(window.value("type", ""), "floating_con") << "the window is resizable";
    EXPECT_EQ(window["rect"].value("width", 0), 460);

    // Another window takes the focus.
    std::unique_ptr<Background> other;
    if (access("/usr/bin/foot", X_OK) == 0) {
        other = std::make_unique<Background>(
            std::vector<std::string>{"/usr/bin/foot", "--title", "other", "sleep", "60"},
            Env{{"WAYLAND_DISPLAY", socket}, {"XDG_RUNTIME_DIR", dir.path()}}, dir.path() + "/foot.log");
        ASSERT_TRUE(waitFor([&] {
            const auto others = windowsTitled(sway, "other");
            return !others.empty() && others.front().value("focused", false);
        }, 10s)) << "foot did not take the focus";
        ASSERT_FALSE(windowsTitled(sway, "dedaru").front().value("focused", true));
    }

    startAgain(env);
    // Without a token from a launcher, the window asks for attention (sway's default
    // answer to an activation) or takes the focus.
    EXPECT_TRUE(waitFor([&] {
        windows = windowsTitled(sway, "dedaru");
        return windows.size() == 1 && (windows.front().value("urgent", false) || windows.front().value("focused", false));
    }, 5s)) << windows.size() << " windows";
    EXPECT_EQ(windows.size(), 1U);

    if (access("/usr/bin/grim", X_OK) == 0) {
        const std::string shot = (artifacts / "velm-status-sway.png").string();
        Launch grim;
        grim.argv = {"/usr/bin/grim", shot};
        grim.env = {{"WAYLAND_DISPLAY", socket}, {"XDG_RUNTIME_DIR", dir.path()}};
        EXPECT_EQ(runCaptured(grim).exitCode, 0);
        EXPECT_GT(std::filesystem::exists(shot) ? std::filesystem::file_size(shot) : 0, 1000U) << shot;
    } else {
        std::cerr << "grim is not installed: no screenshot of the window on sway\n";
    }
}

}  // namespace
}  // namespace velm::test
