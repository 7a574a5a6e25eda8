// What the real helper makes of X11 in particular, on a private X server: a
// double click as xterm counts one, a program that keeps taking both
// selections back, an owner that never answers, a server that accepts but
// never answers, a cookie it refuses, and the one keeper that ends with its
// display. (The commands on every desktop are tables of desktops/ and
// conformance/.)
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <thread>

#include "x_session.h"

namespace {

using namespace std::chrono_literals;
using velm::test::Captured;
using velm::test::TempDir;

const std::string HELPER = velm::test::binDir() + "/velm-gui-helper";

using velm::test::eventually;
using velm::test::exists;
using velm::test::readFile;

class HelperOnX : public velm::test::XSession {
protected:
    Captured helper(std::vector<std::string> args) {
        args.insert(args.begin(), HELPER);
        return run(std::move(args));
    }
    // A program of the test that shows a window, started in the background and
    // ended with the test.
    void startClient(const std::vector<std::string>& argv) {
        // The peers are not under test: leaks in their libraries (D-Bus) are not ours to report.
        clients_.push_back(std::make_unique<velm::test::Background>(
            argv, std::map<std::string, std::optional<std::string>>{{"DISPLAY", xvfb_->display()},
                                                                    {"LC_ALL", "C.UTF-8"},
                                                                    {"ASAN_OPTIONS", "detect_leaks=0"}}));
    }

    void TearDown() override {
        clients_.clear();
        XSession::TearDown();
    }

private:
    std::vector<std::unique_ptr<velm::test::Background>> clients_;
};

TEST_F(HelperOnX, DoubleClickSelectsAWordInATerminal) {
    probe_.reset();
    TempDir dir;
    const std::string ready = dir.path() + "/ready";
    startClient({"xterm", "-geometry", "40x4+0+0", "-e", "/bin/sh", "-c",
                 "printf 'hello world'; touch " + ready + "; sleep 60"});
    ASSERT_TRUE(eventually([&] { return exists(ready); }, 20s)) << "xterm did not start";
    // A single click selects nothing; the two clicks of a double click select the word under them.
    EXPECT_EQ(helper({"click", "12", "9"}).exitCode, 0);
    EXPECT_NE(readWithXclip("primary").exitCode, 0);
    // The terminal may still be drawing the text: try a few times, each beyond its
    // multi-click time, so no click counts as the third of a triple click.
    std::string selected;
    for (int attempt = 0; attempt < 5 && selected != "hello"; ++attempt) {
        std::this_thread::sleep_for(600ms);
        auto r = helper({"click", "12", "9", "double"});
        EXPECT_EQ(r.out, "click ok: double @ 12.0,9.0\n") << r.err;
        eventually([&] { return (selected = readWithXclip("primary").out) == "hello"; }, 1s);
    }
    EXPECT_EQ(selected, "hello");
}

TEST_F(HelperOnX, TypeFailsWhenAnotherProgramTakesTheClipboardBeforeThePaste) {
    // A program that keeps taking both selections back, and nothing that pastes.
    velm::test::Background thief({"/bin/sh", "-c",
                                  "while :; do echo -n thief | xclip -i -selection clipboard; "
                                  "echo -n thief | xclip -i -selection primary; sleep 0.05; done"},
                                 {{"DISPLAY", xvfb_->display()}});
    ASSERT_TRUE(eventually([&] { return readWithXclip("primary").out == "thief"; }));
    const auto r = helper({"type", "mine"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "type: another program took the clipboard before the paste\n");
}

TEST_F(HelperOnX, TypeLeavesASelectionWhoseOwnerNeverAnswersAloneAndPastesNothing) {
    ownWithXclip("primary", "customer's primary");
    // A client that takes the clipboard and then never reads its events.
    xcb_connection_t* hung = xcb_connect(xvfb_->display().c_str(), nullptr);
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(hung)).data;
    const xcb_window_t owner = xcb_generate_id(hung);
    xcb_create_window(hung, 0, owner, screen->root, 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY, 0, 0, nullptr);
    auto* clipboard = xcb_intern_atom_reply(hung, xcb_intern_atom(hung, 0, 9, "CLIPBOARD"), nullptr);
    xcb_set_selection_owner(hung, owner, clipboard->atom, XCB_CURRENT_TIME);
    std::free(xcb_get_input_focus_reply(hung, xcb_get_input_focus(hung), nullptr));

    const auto r = helper({"type", "never pasted"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, "type: the clipboard was left as it was: its owner did not send it within 1 s\n");
    EXPECT_EQ(r.out, "");
    // Both selections are still their owners': nothing was taken, nothing pressed.
    auto* now = xcb_get_selection_owner_reply(hung, xcb_get_selection_owner(hung, clipboard->atom), nullptr);
    EXPECT_EQ(now->owner, owner);
    std::free(now);
    std::free(clipboard);
    EXPECT_EQ(readWithXclip("primary").out, "customer's primary");
    EXPECT_TRUE(probe_->collect(1, std::chrono::milliseconds(200)).empty()) << "a key reached the window";
    xcb_disconnect(hung);
}

TEST_F(HelperOnX, AServerThatAcceptsButNeverAnswersGivesTheDisplayLine) {
    probe_.reset();
    kill(xvfb_->pid(), SIGSTOP);  // the kernel still accepts connections for it
    const auto r = helper({"move", "1", "2"});
    kill(xvfb_->pid(), SIGCONT);
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, "move: cannot open display\n");
    EXPECT_EQ(r.out, "");
}

TEST(HelperOnAGuardedDisplay, ARefusedAuthorizationIsOneLine) {
    TempDir dir;
    const std::string cookies = dir.path() + "/cookies";
    const Captured made = velm::test::runCaptured(
        {.argv = {"/usr/bin/xauth", "-f", cookies, "add", ":0", ".", "00112233445566778899aabbccddeeff"},
         .env = {},
         .input = {},
         .timeout = 10s});
    if (made.exitCode != 0) GTEST_SKIP() << "no xauth to make a cookie file: " << made.err;
    velm::test::Xvfb x(64, 64, 24, {"-auth", cookies});
    if (!x.ok()) GTEST_SKIP() << x.error();
    // The server wants a cookie this client does not have.
    const std::map<std::string, std::optional<std::string>> env = {{"DISPLAY", x.display()},
                                                                   {"XAUTHORITY", dir.path() + "/none"}};
    const std::vector<std::vector<std::string>> runs = {
        {HELPER, "move", "1", "2"},
        {HELPER, "type", "x"},
        {velm::test::binDir() + "/screencapture", "-x", "-t", "png", dir.path() + "/s.png"},
    };
    for (const auto& words : runs) {
        // A view with no other desktop to fall back on: no logind, no processes but its own, no
        // listening sockets but the display's (a desktop test running beside this one must not be
        // found instead).
        std::vector<std::string> argv = {"/usr/bin/bwrap", "--ro-bind", "/", "/", "--tmpfs", "/run", "--unshare-pid",
                                         "--unshare-net", "--proc", "/proc", "--dev", "/dev", "--"};
        argv.insert(argv.end(), words.begin(), words.end());
        const Captured r = velm::test::runCaptured({.argv = argv, .env = env, .input = {}, .timeout = 20s});
        const std::string who = words.size() > 4 ? "screencapture" : words[1];
        EXPECT_EQ(r.exitCode, 1) << who;
        // One line of our own, whatever the reason it gives after the colon.
        EXPECT_EQ(r.err.rfind(who + ": cannot open display", 0), 0u) << r.err;
        EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
        EXPECT_EQ(r.out, "");
    }
}

TEST_F(HelperOnX, RepeatedTypeLeavesOneKeeperThatEndsWithTheDisplay) {
    ownWithXclip("clipboard", "kept");
    // The probe window holds the focus and never pastes: each run says so,
    // and gives back what it borrowed all the same.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(helper({"type", "x"}).err, "type: no application pasted the text\n");
    EXPECT_EQ(readWithXclip("clipboard").out, "kept");
    EXPECT_NE(readWithXclip("primary").exitCode, 0);
    EXPECT_TRUE(eventually([&] {
        while (waitpid(-1, nullptr, WNOHANG) > 0) {
        }
        return children().size() == 1;
    })) << children().size() << " processes left";
    // TearDown ends the display and requires the keeper to end with it.
}

}  // namespace
