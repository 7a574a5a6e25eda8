// The real helper and screencapture run as root from an empty environment, as
// an SSH shell gives them, in a private view where logind's state files name
// the customer's session: on every desktop of the tests (X11, sway, GNOME, KDE
// of every release) run as the customer (uid 1000). The helper finds the
// session through those files and the session's processes, drives and
// captures it as the customer (whose session bus refuses root), leaves its
// keeper to the customer, and writes the pictures with root's rights: of the
// report window, then of a busy screen (customersScreen), several MiB.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "customer.h"
#include "files.h"
#include "scene.h"

namespace velm::test {
namespace {

using namespace std::chrono_literals;

const uid_t CUSTOMER = static_cast<uid_t>(std::stoi(CUSTOMER_UID));
const std::string HELPER = binDir() + "/velm-gui-helper";
const std::string CAPTURE = "/usr/sbin/screencapture";
const std::array<int, 3> GREEN = {0x20, 0xc0, 0x40};

std::string quoted(const std::string& word) {
    std::string out = "'";
    for (const char c : word) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// The variables of the session the customer's processes carry, as NAME=value words.
std::string sessionWords(const HeadlessDesktop& desktop, Kind kind) {
    const auto names = kind == Kind::x11
                           ? std::vector<std::string>{"DISPLAY", "XAUTHORITY", "XDG_RUNTIME_DIR"}
                           : std::vector<std::string>{"WAYLAND_DISPLAY", "XDG_RUNTIME_DIR", "DBUS_SESSION_BUS_ADDRESS",
                                                      "XDG_CURRENT_DESKTOP"};
    std::string words;
    for (const auto& name : names) words += " " + name + "=" + quoted(desktop.env().at(name).value_or(""));
    return words;
}

// A shell line that prints the session's clipboard as text, run as the customer.
std::string clipboardReader(const HeadlessDesktop& desktop, Kind kind) {
    const std::string as = "setpriv --reuid=" + std::string(CUSTOMER_UID) + " --regid=" + CUSTOMER_UID +
                           " --clear-groups env -i" + sessionWords(desktop, kind) + " ";
    switch (kind) {
        case Kind::x11: return as + "xclip -o -selection clipboard";
        case Kind::gnome: return as + binDir() + "/velm_test_mutter_clipboard";
        case Kind::sway:
        case Kind::kde:
            return "mkdir -m 777 /tmp/pasted && " + as + binDir() + "/velm_test_data_control paste /tmp/pasted >/dev/null"
                   " && cat /tmp/pasted/0";
    }
    return "false";
}

class ThroughTheSessionFinder : public ::testing::TestWithParam<DesktopSpec> {};

TEST_P(ThroughTheSessionFinder, EveryCommandReachesTheCustomersDesktop) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run the session as the customer";
    if (auto why = Sandbox::unavailableReason()) GTEST_SKIP() << *why;
    const Kind kind = GetParam().kind;
    DesktopSetup setup;
    setup.user = CUSTOMER;
    setup.outputs = {customersScreen(GetParam())};
    // The helper runs screencapture from where it is installed, which is where KWin must find it too.
    const auto desktop = startDesktop(GetParam(), withInstalledCapture(setup));
    if (!desktop->error().empty()) GTEST_SKIP() << desktop->error();
    desktop->clipboard("customer's text");
    ASSERT_EQ(desktop->clipboard({}), "customer's text");
    const Customer customer(GetParam(), *desktop);
    auto shown = customer.window("#20c040", desktop->outputs().front());
    ASSERT_TRUE(shown) << "the report window did not come up";
    ReportWindow& window = *shown;

    // The session as logind keeps it, and a process of it with its variables.
    const bool x11 = kind == Kind::x11;
    auto box = sceneView({{"/run/systemd/seats/seat0", seatFile("c1", "c1")},
                          {"/run/systemd/sessions/c1",
                           sessionFile(x11 ? "x11" : "wayland", "active",
                                       x11 ? "DISPLAY=" + desktop->env().at("DISPLAY").value() + "\n" : "")}});
    TempDir dir;
    // Only root may write there: only the caller's rights can.
    chmod(dir.path().c_str(), 0700);
    box->bind(desktop->runtimeDir(), desktop->runtimeDir(), true)
        .bind(binDir() + "/screencapture", CAPTURE)
        .bind(dir.path(), dir.path(), true);
    if (x11) box->bind(dynamic_cast<const HeadlessX11&>(*desktop).socket(),
                       dynamic_cast<const HeadlessX11&>(*desktop).socket());
    const std::string h = "env -i " + HELPER;
    const std::string shot = dir.path() + "/shot.png", capture = dir.path() + "/capture.png";
    const std::string session =
        "session_process " + std::string(CUSTOMER_UID) + " XDG_SESSION_ID=c1" + sessionWords(*desktop, kind) + "\n";
    // `shot` to one file, then screencapture alone to another.
    const auto shots = [&](const std::string& byHelper, const std::string& byCapture) {
        return h + " shot " + quoted(byHelper) + " >/tmp/r 2>&1; echo \"shot=$(cat /tmp/r)\"\n" + "env -i " + CAPTURE +
               " -x -t png " + quoted(byCapture) + " >/tmp/r 2>&1; echo \"capture=$? $(cat /tmp/r)\"\n";
    };
    const std::string scene =
        session +
        h + " move 300 200 >/tmp/r 2>&1; echo \"move=$(cat /tmp/r)\"\n" +
        h + " click 400 310 right >/tmp/r 2>&1; echo \"click=$(cat /tmp/r)\"\n" +
        h + " key ctrl+a >/tmp/r 2>&1; echo \"key=$(cat /tmp/r)\"\n" +
        h + " type 'caf\xc3\xa9' \xe4\xb8\xad\xe6\x96\x87 >/tmp/r 2>&1; echo \"type=$(cat /tmp/r)\"\n" +
        // What stays behind to serve the restored clipboard, read while it lasts (it ends with the view).
        "echo \"keepers=$(ps -eo uid=,comm= | awk '$2 ~ /^(velm-wl-keeper|velm-gnome-keep|velm-gui-helper)$/ "
        "{print $1}' | sort -u | tr '\\n' ' ')\"\n" +
        "echo \"clipboard=$(" + clipboardReader(*desktop, kind) + ")\"\n" + shots(shot, capture);
    const auto r = runScene(*box, scene, "true");
    SCOPED_TRACE(r.out + r.err);
    auto got = keyValues(r.out);

    EXPECT_EQ(got["move"], "move ok: 300.0,200.0");
    EXPECT_TRUE(window.line("move 300 200")) << window.said();
    EXPECT_EQ(got["click"], "click ok: right @ 400.0,310.0");
    EXPECT_EQ(window.line("press "), "press right 400 310") << window.said();
    EXPECT_EQ(window.line("release "), "release right 400 310") << window.said();
    EXPECT_EQ(got["key"], "key ok: ctrl+a");
    EXPECT_EQ(window.line("key 30"), "key 30 ctrl") << window.said();
    EXPECT_EQ(got["type"], "type ok (paste): 7 chars");
    EXPECT_EQ(window.line("text "), "text caf\xc3\xa9 \xe4\xb8\xad\xe6\x96\x87") << window.said();
    // One click pressed once.
    const auto lines = window.lines();
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const auto& l) { return l.rfind("press ", 0) == 0; }), 1);
    // What serves the restored clipboard is the customer's, whoever ran the helper.
    EXPECT_EQ(got["keepers"], std::string(CUSTOMER_UID) + " ");
    EXPECT_EQ(got["clipboard"], "customer's text");

    if (auto why = desktop->captureUnavailable()) GTEST_SKIP() << *why;
    // Written with root's rights.
    const auto ownedByRoot = [](const std::string& picture) {
        struct stat info {};
        ASSERT_EQ(stat(picture.c_str(), &info), 0);
        EXPECT_EQ(info.st_uid, 0u);
    };
    EXPECT_EQ(got["shot"], "shot ok: " + shot);
    EXPECT_EQ(got["capture"], "0 ");
    for (const auto& picture : {shot, capture}) {
        SCOPED_TRACE(picture);
        expectPictureOfScreen(picture, *desktop, GREEN);
        ownedByRoot(picture);
    }

    // A picture of a real screen weighs several MiB, and comes from the
    // customer's child to root through a pipe all the same.
    shown.reset();
    const auto busy = customer.busyScreen(desktop->outputs().front());
    ASSERT_TRUE(busy);
    const std::string photo = dir.path() + "/photo.png", photoCapture = dir.path() + "/photo capture.png";
    const auto b = runScene(*box, session + shots(photo, photoCapture), "true");
    SCOPED_TRACE(b.out + b.err);
    got = keyValues(b.out);
    EXPECT_EQ(got["shot"], "shot ok: " + photo);
    EXPECT_EQ(got["capture"], "0 ");
    for (const auto& picture : {photo, photoCapture}) {
        SCOPED_TRACE(picture);
        // Where the click above left the pointer.
        expectPictureOfScreen(picture, *desktop, *busy, {400, 310});
        // As much as failed to come through before: a flat picture would not tell.
        std::error_code ec;
        const auto bytes = std::filesystem::file_size(picture, ec);
        EXPECT_TRUE(!ec && bytes > 1u << 20) << bytes << " bytes";
        ownedByRoot(picture);
    }
}

INSTANTIATE_TEST_SUITE_P(Customer, ThroughTheSessionFinder, ::testing::ValuesIn(everyDesktop(false)),
                         [](const auto& row) { return row.param.name(); });

}  // namespace
}  // namespace velm::test
