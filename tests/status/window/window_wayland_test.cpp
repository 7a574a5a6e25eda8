// The real velm-status window on a Wayland desktop: a headless sway, with Qt's native
// Wayland platform (no Xwayland), its size and title, a second start, a screenshot.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "process.h"
#include "window_fixture.h"

namespace velm::test {
namespace {

using namespace std::chrono_literals;
using Env = std::map<std::string, std::optional<std::string>>;

// sway refuses to run as root: as root it runs as nobody, in a runtime folder of its own.
constexpr uid_t SWAY_USER = 65534;

class HeadlessSway {
public:
    HeadlessSway() {
        for (const char* tool : {"/usr/bin/sway", "/usr/bin/swaymsg", "/usr/bin/setpriv"}) {
            if (access(tool, X_OK) != 0) {
                error_ = std::string(tool) + " is not installed";
                return;
            }
        }
        const std::string& rt = runtime_.path();
        if (getuid() == 0 && chown(rt.c_str(), SWAY_USER, SWAY_USER) != 0) {
            error_ = "cannot hand the runtime folder to uid 65534";
            return;
        }
        chmod(rt.c_str(), 0700);
        const std::string config = runtime_.write("config",
                                                  "xwayland disable\n"
                                                  "output HEADLESS-1 mode 1280x800 position 0 0\n"
                                                  "default_border none\n"
                                                  "default_floating_border none\n",
                                                  0644);
        std::vector<std::string> argv = {"/usr/bin/env", "-i", "PATH=/usr/bin:/bin", "HOME=" + rt,
                                         "XDG_RUNTIME_DIR=" + rt, "WLR_BACKENDS=headless",
                                         "WLR_LIBINPUT_NO_DEVICES=1", "WLR_RENDERER=pixman"};
        if (getuid() == 0) {
            for (const char* word : {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"}) {
                argv.emplace_back(word);
            }
        }
        for (const std::string& word : {std::string("/usr/bin/sway"), std::string("-c"), config}) argv.push_back(word);
        sway_ = std::make_unique<Background>(argv, Env{}, runtime_.path() + "/sway.log");
        waitFor([&] {
            for (const auto& entry : std::filesystem::directory_iterator(rt)) {
                const std::string name = entry.path().filename().string();
                if (name.starts_with("wayland-") && !name.ends_with(".lock")) socket_ = entry.path().string();
                if (name.starts_with("sway-ipc.")) ipc_ = entry.path().string();
            }
            return !socket_.empty() && !ipc_.empty();
        }, 10s);
        if (socket_.empty() || ipc_.empty()) {
            std::ifstream log(runtime_.path() + "/sway.log");
            error_ = "sway did not start: " + std::string(std::istreambuf_iterator<char>(log), {});
        }
    }

    const std::string& error() const { return error_; }
    // The Wayland socket, as a path: clients find it whatever their own runtime folder.
    const std::string& socket() const { return socket_; }

    // sway's tree of outputs, workspaces and windows.
    nlohmann::json tree() const {
        Launch launch;
        launch.argv = {"/usr/bin/swaymsg", "-s", ipc_, "-r", "-t", "get_tree"};
        launch.timeout = 10s;
        return nlohmann::json::parse(runCaptured(launch).out, nullptr, false);
    }

private:
    TempDir runtime_;
    std::unique_ptr<Background> sway_;
    std::string socket_, ipc_, error_;
};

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
    windowsTitled(sway.tree(), title, found);
    return found;
}

TEST(WindowWayland, NativeWindowOnSwayKeepsItsSizeAndASecondStartOpensNoOther) {
    HeadlessSway sway;
    if (!sway.error().empty()) GTEST_SKIP() << sway.error();
    TempDir dir;  // velm-status's own runtime folder, for its instance socket
    chmod(dir.path().c_str(), 0700);
    const std::string suppressions = dir.write("lsan.supp", SYSTEM_LEAKS);
    const Env env = {{"WAYLAND_DISPLAY", sway.socket()}, {"XDG_RUNTIME_DIR", dir.path()},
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
            Env{{"WAYLAND_DISPLAY", sway.socket()}, {"XDG_RUNTIME_DIR", dir.path()}}, dir.path() + "/foot.log");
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
        grim.env = {{"WAYLAND_DISPLAY", sway.socket()}, {"XDG_RUNTIME_DIR", dir.path()}};
        EXPECT_EQ(runCaptured(grim).exitCode, 0);
        EXPECT_GT(std::filesystem::exists(shot) ? std::filesystem::file_size(shot) : 0, 1000U) << shot;
    } else {
        std::cerr << "grim is not installed: no screenshot of the window on sway\n";
    }
}

}  // namespace
}  // namespace velm::test
