// The real velm-status window under Xvfb: its title, a screenshot, the copy button pressed
// through the X server, and a second start bringing the running window to the front.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <QLabel>
#include <QPushButton>
#include <QWidget>

#include "fake_tailscale.h"
#include "probe/assessment.h"
#include "reports/report_text.h"
#include "sandbox.h"
#include "window_fixture.h"
#include "xvfb.h"

#include <xcb/xcb.h>

namespace velm::test {
namespace {

using namespace std::chrono_literals;

// Long enough to wrap in the heading and the footnote.
const std::string PRODUCT = "Velmora Care Remote Repair and Maintenance Service for Small Offices";

// "回報時間:" and a time of the form 2026-12-12 09:05.
bool isTimeLine(const std::string& line) {
    const std::string label = "回報時間:";
    const std::string form = "dddd-dd-dd dd:dd";
    if (line.size() != label.size() + form.size() || line.compare(0, label.size(), label) != 0) return false;
    for (size_t i = 0; i < form.size(); ++i) {
        const char c = line[label.size() + i];
        if (form[i] == 'd' ? (c < '0' || c > '9') : c != form[i]) return false;
    }
    return true;
}

// Asks `window` to close, as the close button of a window manager does; false when the
// request could not be made.
bool closeWindow(const std::string& display, const std::string& window) {
    xcb_connection_t* connection = xcb_connect(display.c_str(), nullptr);
    auto atom = [connection](const char* name) {
        xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(
            connection, xcb_intern_atom(connection, 0, static_cast<uint16_t>(std::strlen(name)), name), nullptr);
        const xcb_atom_t result = reply != nullptr ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
        std::free(reply);
        return result;
    };
    xcb_client_message_event_t message{};
    message.response_type = XCB_CLIENT_MESSAGE;
    message.format = 32;
    message.window = static_cast<xcb_window_t>(std::stoul(window));
    message.type = atom("WM_PROTOCOLS");
    message.data.data32[0] = atom("WM_DELETE_WINDOW");
    message.data.data32[1] = XCB_CURRENT_TIME;
    // Checked, so that the server has sent the event before the connection goes.
    xcb_generic_error_t* error = xcb_request_check(
        connection, xcb_send_event_checked(connection, 0, message.window, XCB_EVENT_MASK_NO_EVENT,
                                           reinterpret_cast<const char*>(&message)));
    const bool ok = xcb_connection_has_error(connection) == 0 && error == nullptr && message.type != XCB_ATOM_NONE &&
                    message.data.data32[0] != XCB_ATOM_NONE;
    std::free(error);
    xcb_disconnect(connection);
    return ok;
}

class WindowEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* tool : {"/usr/bin/xdotool", "/usr/bin/xclip", "/usr/bin/xprop", "/usr/bin/xwininfo", "/usr/bin/import"}) {
            if (access(tool, X_OK) != 0) GTEST_SKIP() << tool << " is not installed";
        }
        if (!xvfb.ok()) GTEST_SKIP() << "no Xvfb: " << xvfb.error();
        useOffscreenApp();
    }

    // Runs an X client tool against the test's server.
    Captured x(std::vector<std::string> argv) const {
        Launch launch;
        launch.argv = std::move(argv);
        launch.env = {{"DISPLAY", xvfb.display()}};
        launch.timeout = 10s;
        return runCaptured(launch);
    }

    // The windows whose title is exactly `title`.
    std::vector<std::string> windowsTitled(const std::string& title) const {
        std::vector<std::string> ids;
        std::istringstream out(x({"/usr/bin/xdotool", "search", "--name", "^" + title + "$"}).out);
        for (std::string id; std::getline(out, id);) ids.push_back(id);
        return ids;
    }

    std::string waitForWindow(const std::string& title) const {
        std::string id;
        waitFor([&] {
            const auto ids = windowsTitled(title);
            if (!ids.empty()) id = ids.front();
            return !id.empty();
        }, 30s);
        return id;
    }

    std::map<std::string, int> geometry(const std::string& window) const {
        std::map<std::string, int> values;
        std::istringstream out(x({"/usr/bin/xdotool", "getwindowgeometry", "--shell", window}).out);
        for (std::string line; std::getline(out, line);) {
            const auto eq = line.find('=');
            if (eq != std::string::npos) values[line.substr(0, eq)] = std::stoi(line.substr(eq + 1));
        }
        return values;
    }

    std::string artifact(const std::string& name) const {
        const std::filesystem::path folder = std::filesystem::path(binDir()).parent_path() / "test-artifacts";
        std::filesystem::create_directories(folder);
        return (folder / name).string();
    }

    Xvfb xvfb{800, 600};
    TempDir dir;
};

// The check's stand-ins in a private view: the compiled `tailscale` at the first candidate
// path, the client record at its fixed path, an SSH port that accepts, the X socket.
TEST_F(WindowEndToEnd, WindowShowsTheCheckAndTheCopyButtonFillsTheClipboard) {
    if (auto why = Sandbox::unavailableReason()) GTEST_SKIP() << *why;
    ClientInfo info = client(PRODUCT, "https://reports.example.test/status", "J-2026-0042");
    Sandbox box;
    const std::vector<std::string> candidates = defaultTailscaleCandidates();
    box.bind(binDir() + "/velm-fake-tailscale", candidates.front());
    for (size_t i = 1; i < candidates.size(); ++i) box.hide(candidates[i]);
    box.hide("/etc/machine-info");
    box.put(DEFAULT_PUBLIC_INFO, R"({"ProductName":")" + PRODUCT + R"(","JobId":"J-2026-0042",)"
                                 R"("ReportUrl":"https://reports.example.test/status"})");
    box.listenTcp(22);
    box.bind("/tmp/.X11-unix", "/tmp/.X11-unix", true);

    const std::string log = artifact("velm-status-window.log");
    Background program(box.commandLine({binDir() + "/velm-status"}),
                       {{"DISPLAY", xvfb.display()}, {"QT_QPA_PLATFORM", std::nullopt},
                        {"WAYLAND_DISPLAY", std::nullopt}, {"XDG_RUNTIME_DIR", std::nullopt},
                        {"TZ", "Asia/Taipei"}},
                       log);
    const std::string window = waitForWindow(PRODUCT);
    ASSERT_FALSE(window.empty()) << "no window titled " << PRODUCT << "; its output:\n" << std::ifstream(log).rdbuf();
    EXPECT_NE(x({"/usr/bin/xprop", "-id", window, "_NET_WM_NAME"}).out.find('"' + PRODUCT + '"'), std::string::npos);

    // The same layout built here, with the texts of a running service, tells where the
    // copy button is.
    auto model = delegateFor(info, dir);
    model->buildWindow();
    Snapshot shown;
    shown.headline = "可以連線";
    shown.detail = "維修連線服務運作正常,技師可以連入。";
    model->apply(shown);
    QPushButton* copy = button(*model, "copyButton");
    ASSERT_NE(copy, nullptr);
    const QPoint copyAt = copy->mapTo(model->window(), copy->rect().center());

    auto where = geometry(window);
    EXPECT_EQ(where["WIDTH"], 460);

    // The first check may still be running: press until the report shows its result.
    std::string text;
    waitFor([&] {
        x({"/usr/bin/xdotool", "mousemove", "--sync", std::to_string(where["X"] + copyAt.x()),
           std::to_string(where["Y"] + copyAt.y()), "click", "1"});
        text = x({"/usr/bin/xclip", "-o", "-selection", "clipboard"}).out;
        return text.find("可以連線") != std::string::npos;
    }, 30s);

    // Everything but the time of the check is known exactly.
    Snapshot expected;
    expected.overall = Overall::ok;
    expected.headline = "可以連線";
    expected.ip = "100.101.102.103";
    expected.fqdn = "velm-test.tail0a1b2c.ts.net";
    expected.computer = "velm-sandbox";
    expected.sshOpen = true;
    const std::string known = reportText(expected, info);
    const std::string knownHead = known.substr(0, known.rfind('\n') + 1);
    EXPECT_EQ(text.substr(0, knownHead.size()), knownHead) << text;
    EXPECT_TRUE(isTimeLine(text.substr(std::min(knownHead.size(), text.size())))) << text;

    const std::string shot = artifact("velm-status-window.png");
    std::filesystem::remove(shot);
    EXPECT_EQ(x({"/usr/bin/import", "-window", window, shot}).exitCode, 0);
    EXPECT_GT(std::filesystem::exists(shot) ? std::filesystem::file_size(shot) : 0, 1000U) << shot;
}

// Outside any sandbox: a second start for the same user finds the first through its socket,
// and closing the window ends the program.
TEST_F(WindowEndToEnd, SecondStartBringsTheRunningWindowToTheFrontAndClosingEndsIt) {
    const std::string suppressions = dir.write("lsan.supp", SYSTEM_LEAKS);
    const std::map<std::string, std::optional<std::string>> env = {
        {"DISPLAY", xvfb.display()}, {"QT_QPA_PLATFORM", std::nullopt}, {"WAYLAND_DISPLAY", std::nullopt},
        {"XDG_RUNTIME_DIR", dir.path()}, {"LSAN_OPTIONS", "suppressions=" + suppressions}};
    Background first({binDir() + "/velm-status"}, env, artifact("velm-status-reopen.log"));
    const std::string window = waitForWindow("dedaru");
    ASSERT_FALSE(window.empty());
    EXPECT_EQ(geometry(window)["WIDTH"], 460);
    // The window manager is told that the smallest and the largest size are the same.
    std::string hints;
    auto size = [&](const std::string& which) {
        const auto at = hints.find(which + " size: ");
        return at == std::string::npos ? std::string() : hints.substr(at + which.size() + 7, hints.find('\n', at) - at - which.size() - 7);
    };
    // A refit after the first result sets the two one after the other: read them once they agree.
    waitFor([&] {
        hints = x({"/usr/bin/xprop", "-id", window, "WM_NORMAL_HINTS"}).out;
        return !size("minimum").empty() && size("minimum") == size("maximum");
    }, 3s);
    EXPECT_NE(size("minimum"), "") << hints;
    EXPECT_EQ(size("minimum"), size("maximum")) << hints;
    EXPECT_EQ(size("minimum").rfind("460 by ", 0), 0U) << hints;
    const std::string shot = artifact("velm-status-xvfb.png");
    std::filesystem::remove(shot);
    waitFor([] { return false; }, 500ms);  // the first check's result on screen, for the picture
    EXPECT_EQ(x({"/usr/bin/import", "-window", window, shot}).exitCode, 0);

    // Something else takes the focus.
    const std::string rootInfo = x({"/usr/bin/xwininfo", "-root"}).out;
    const auto at = rootInfo.find("Window id: ");
    ASSERT_NE(at, std::string::npos) << rootInfo;
    std::istringstream rootId(rootInfo.substr(at + 11));
    std::string root;
    rootId >> root;
    x({"/usr/bin/xdotool", "windowfocus", root});
    ASSERT_NE(x({"/usr/bin/xdotool", "getwindowfocus"}).out, window + "\n");

    startAgain(env);

    EXPECT_TRUE(waitFor([&] { return x({"/usr/bin/xdotool", "getwindowfocus"}).out == window + "\n"; }, 5s))
        << "focus is on " << x({"/usr/bin/xdotool", "getwindowfocus"}).out;
    EXPECT_EQ(windowsTitled("dedaru").size(), 1U);

    ASSERT_TRUE(closeWindow(xvfb.display(), window));
    EXPECT_EQ(first.exitStatus(20s), std::optional<int>(0));
    EXPECT_FALSE(std::filesystem::exists(dir.path() + "/velm-status.socket")) << "the socket is left behind";
}

}  // namespace
}  // namespace velm::test
