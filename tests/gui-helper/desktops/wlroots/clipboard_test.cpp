// `type` borrows the customer's selections whole and gives them back: on a
// sway that offers the wlroots data control (Debian 12 and 13), the staging
// one beside it (unstable), and each of those alone (unstable, the other one
// hidden). A Qt application's image and HTML come back byte for byte with the
// same types; a selection past the bound is left as it is; a clipboard
// manager that reads every new selection at once does not pass for the paste.
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <thread>

#include "headless_desktops.h"
#include "sway_test_support.h"

namespace velm::test {
namespace {

using std::chrono::milliseconds;

struct Flavour {
    std::string name;
    Release release;
    std::set<std::string> hidden;  // globals the helper does not see
};

const std::vector<Flavour> FLAVOURS = {
    {"Debian12", Release::debian12, {}},
    {"Debian13", Release::debian13, {}},
    {"Both", Release::unstable, {}},
    {"ExtOnly", Release::unstable, {"zwlr_data_control_manager_v1"}},
    {"WlrootsOnly", Release::unstable, {"ext_data_control_manager_v1"}},
};

class SelectionsOnSway : public testing::TestWithParam<Flavour> {
protected:
    void SetUp() override {
        sway_ = std::make_unique<Sway>(std::vector<OutputSpec>{OutputSpec{}}, "", GetParam().release);
        if (!sway_->ok()) GTEST_SKIP() << "no headless sway: " << sway_->error();
        proxy_ = std::make_unique<HidingProxy>(*sway_, GetParam().hidden);
        ASSERT_TRUE(proxy_->ok());
        // A keyboard and mouse on the seat, as the customer's desktop has.
        devices_ = std::make_unique<Background>(std::vector<std::string>{binDir() + "/velm_test_sway_devices"},
                                                sway_->clientEnv(), dir_.path() + "/devices");
        ASSERT_TRUE(waitForLine(dir_.path() + "/devices", "ready"));
    }

    Captured helper(const std::vector<std::string>& args) const {
        Launch launch;
        launch.argv = {binDir() + "/velm-gui-helper"};
        launch.argv.insert(launch.argv.end(), args.begin(), args.end());
        launch.env = proxy_->clientEnv();
        return runCaptured(launch);
    }
    // The types a selection offers now and the bytes of one, as wl-paste reads them.
    std::string types(bool primary) const {
        std::vector<std::string> argv = {"wl-paste", "--list-types"};
        if (primary) argv.push_back("--primary");
        return runClient(*sway_, argv).out;
    }
    std::string bytes(const std::string& type, bool primary) const {
        std::vector<std::string> argv = {"wl-paste", "--no-newline", "--type", type};
        if (primary) argv.push_back("--primary");
        return runClient(*sway_, argv).out;
    }
    // The report window, with the focus; what it sees goes to log().
    std::unique_ptr<Background> openWindow() const {
        auto env = sway_->clientEnv();
        env["QT_QPA_PLATFORM"] = "wayland";
        auto window = std::make_unique<Background>(std::vector<std::string>{binDir() + "/velm_test_report_window"}, env,
                                                   log());
        EXPECT_TRUE(waitForLine(log(), "ready 1280 800", std::chrono::seconds(20))) << "the window never had the focus";
        return window;
    }
    std::string log() const { return dir_.path() + "/events"; }

    std::unique_ptr<Sway> sway_;
    TempDir dir_;
    std::unique_ptr<HidingProxy> proxy_;
    std::unique_ptr<Background> devices_;
};

std::string randomBytes(std::size_t size, unsigned seed) {
    std::mt19937 generator(seed);
    std::string out(size, '\0');
    for (auto& c : out) c = static_cast<char>(generator());
    return out;
}

TEST_P(SelectionsOnSway, EveryTypeComesBackByteForByte) {
    // An image and an HTML fragment with its text, as a browser copies them, on both selections.
    const std::string png = "\x89PNG\r\n\x1a\n" + randomBytes(300000, 7);
    const std::string html = "<b>r\xc3\xa9sum\xc3\xa9</b> <i>caf\xc3\xa9</i>";
    const std::vector<std::pair<std::string, std::string>> copied = {
        {"image/png", png}, {"text/html", html}, {"text/plain;charset=utf-8", "r\xc3\xa9sum\xc3\xa9 caf\xc3\xa9"}};
    std::vector<std::string> argv = {binDir() + "/velm_test_copy_owner", "--primary"};
    for (const auto& [type, content] : copied)
        argv.insert(argv.end(), {type, dir_.write("copied" + std::to_string(argv.size()), content)});
    auto env = sway_->clientEnv();
    env["QT_QPA_PLATFORM"] = "wayland";
    Background owner(argv, env, dir_.path() + "/owner.log");
    // The customer copies with a key in it.
    ASSERT_TRUE(waitForLine(dir_.path() + "/owner.log", "ready", std::chrono::seconds(20)));
    ASSERT_EQ(kill(devices_->pid(), SIGUSR1), 0);
    ASSERT_TRUE(waitForLine(dir_.path() + "/owner.log", "copied"));
    std::string before[2];
    ASSERT_TRUE(eventually([&] {
        for (const bool primary : {false, true}) before[primary] = types(primary);
        return before[0].find("text/html") != std::string::npos && before[1].find("text/html") != std::string::npos;
    })) << "the owner's types never showed: " << before[0];

    const auto window = openWindow();
    const auto r = helper({"type", "pasted"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "type ok (paste): 6 chars\n");
    EXPECT_TRUE(waitForLine(log(), "text pasted"));

    // The owner still runs, but the selections are the keeper's now: the
    // same types in the same order, each with the same bytes.
    for (const bool primary : {false, true}) {
        SCOPED_TRACE(primary ? "primary" : "clipboard");
        EXPECT_EQ(types(primary), before[primary]);
        for (const auto& [type, content] : copied) EXPECT_EQ(bytes(type, primary), content) << type;
    }
    EXPECT_EQ(keepersOf(*sway_).size(), 1u);
}

TEST_P(SelectionsOnSway, SelectionsPastTheBoundAreLeftAsTheyAre) {
    // 40 MiB in each: each alone within the bound, both together past it.
    const std::string big = randomBytes(std::size_t{40} << 20, 11);
    const std::string file = dir_.write("big", big);
    for (const char* selection : {"", "--primary"})
        runClient(*sway_, {"sh", "-c", std::string("exec wl-copy ") + selection +
                                           " --type application/octet-stream < \"$1\" >/dev/null 2>&1", "sh", file});
    ASSERT_TRUE(eventually([&] { return types(true) == "application/octet-stream\n"; }));

    const auto window = openWindow();
    const auto r = helper({"type", "never"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "type: the primary selection was left as it was: the selections hold more than 64 MiB\n");
    for (const bool primary : {false, true}) EXPECT_TRUE(bytes("application/octet-stream", primary) == big);
    // Nothing was pasted: the window sees a key sent after the failure, and no text before it.
    ASSERT_EQ(helper({"key", "return"}).exitCode, 0);
    ASSERT_TRUE(waitForLine(log(), "key 28 -"));
    for (const auto& line : readLines(log())) EXPECT_NE(line.rfind("text", 0), 0u) << line;
}

TEST_P(SelectionsOnSway, AClipboardManagerReadingFirstIsNoPaste) {
    customerCopies(*sway_, "customer text", false);
    // Reads every new clipboard at once, as clipboard history tools do.
    const std::string reads = dir_.path() + "/reads";
    Background manager({"wl-paste", "--watch", "sh", "-c", "cat >> '" + reads + "'; echo >> '" + reads + "'"},
                       sway_->clientEnv());
    ASSERT_TRUE(waitForLine(reads, "customer text"));
    const auto window = openWindow();

    // The window is busy while the paste key goes down and reads its paste
    // only later; the manager has long read the text by then.
    ASSERT_EQ(kill(window->pid(), SIGSTOP), 0);
    Launch launch;
    launch.argv = {binDir() + "/velm-gui-helper", "type", "late paste"};
    launch.env = proxy_->clientEnv();
    Captured r;
    std::thread typing([&] { r = runCaptured(launch); });
    EXPECT_TRUE(waitForLine(reads, "late paste")) << "the manager read only: " << ::testing::PrintToString(readLines(reads));
    std::this_thread::sleep_for(milliseconds(400));  // the application's own slowness
    kill(window->pid(), SIGCONT);
    typing.join();
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_TRUE(waitForLine(log(), "text late paste"));
    EXPECT_EQ(pasted(*sway_, false), "customer text");
}

TEST_P(SelectionsOnSway, NoReadAfterThePasteKeyIsNoPaste) {
    customerCopies(*sway_, "customer text", false);
    // No window: the paste key goes nowhere, and nobody reads.
    const auto r = helper({"type", "lost"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, "type: no application pasted the text\n");
    EXPECT_EQ(pasted(*sway_, false), "customer text");
}

INSTANTIATE_TEST_SUITE_P(Sway, SelectionsOnSway, testing::ValuesIn(FLAVOURS),
                         [](const auto& p) { return p.param.name; });

}  // namespace
}  // namespace velm::test
