// The two data controls the Wayland family borrows the selections through: on
// a sway that offers the wlroots one (Debian 12 and 13), the staging ext one
// beside it (unstable), and each of those alone (unstable, the other hidden by
// a proxy). A Qt application's image and HTML, copied with a key, come back
// byte for byte with the same types in the same order; past the bound (each
// protocol alone; with the compositor's own the conformance table shows it)
// they are left as they are; a clipboard manager that reads every new
// selection at once does not pass for the paste, nor does a paste key nobody
// reads after.
#include <gtest/gtest.h>
#include <signal.h>

#include <memory>
#include <random>
#include <thread>

#include "files.h"
#include "headless_desktops.h"
#include "hiding_proxy.h"

namespace velm::test {
namespace {

using namespace std::chrono_literals;

struct Flavour {
    std::string name;
    Release release;
    std::set<std::string> hidden;  // globals the helper does not see
};

const Flavour DEBIAN12 = {"Debian12", Release::debian12, {}};
const Flavour DEBIAN13 = {"Debian13", Release::debian13, {}};
const Flavour BOTH = {"Both", Release::unstable, {}};
const Flavour EXT_ONLY = {"ExtOnly", Release::unstable, {"zwlr_data_control_manager_v1"}};
const Flavour WLROOTS_ONLY = {"WlrootsOnly", Release::unstable, {"ext_data_control_manager_v1"}};

class DataControl : public testing::TestWithParam<Flavour> {
protected:
    // A sway with a keyboard and mouse of its own, as the customer's desktop has.
    void SetUp() override {
        desktop_ = std::make_unique<HeadlessSway>(GetParam().release);
        if (!desktop_->error().empty()) GTEST_SKIP() << desktop_->error();
        proxy_ = std::make_unique<HidingProxy>(desktop_->sway(), GetParam().hidden);
        ASSERT_TRUE(proxy_->ok());
    }

    // The helper, through the proxy.
    Captured helper(const std::vector<std::string>& args) const {
        std::vector<std::string> argv = {binDir() + "/velm-gui-helper"};
        argv.insert(argv.end(), args.begin(), args.end());
        return runCaptured({argv, proxy_->clientEnv(), {}, 30s});
    }
    // A client of the compositor itself, found on PATH (wl-clipboard's tools).
    Captured client(const std::vector<std::string>& argv, const std::string& input = {}) const {
        std::vector<std::string> line = {"/bin/sh", "-c", "exec \"$@\"", "sh"};
        line.insert(line.end(), argv.begin(), argv.end());
        return runCaptured({line, desktop_->env(), input, 10s});
    }
    // The customer copies a text as a program does (wl-copy leaves a server
    // behind, which must not hold our pipes open).
    void customerCopies(const std::string& text) const {
        client({"sh", "-c", "exec wl-copy -- \"$1\" >/dev/null 2>&1", "sh", text});
    }
    std::string pasted() const { return client({"wl-paste", "-n"}).out; }
    // The types a selection offers now and the bytes of one, as wl-paste reads them.
    std::string types(bool primary) const {
        std::vector<std::string> argv = {"wl-paste", "--list-types"};
        if (primary) argv.push_back("--primary");
        return client(argv).out;
    }
    std::string bytes(const std::string& type, bool primary) const {
        std::vector<std::string> argv = {"wl-paste", "--no-newline", "--type", type};
        if (primary) argv.push_back("--primary");
        return client(argv).out;
    }
    // The report window, with the focus.
    std::unique_ptr<ReportWindow> openWindow() const {
        auto window = std::make_unique<ReportWindow>(desktop_->env(), "#20c040");
        EXPECT_TRUE(window->ready(20s)) << "the window never had the focus" << window->said();
        return window;
    }

    std::unique_ptr<HeadlessSway> desktop_;
    TempDir dir_;
    std::unique_ptr<HidingProxy> proxy_;
};

std::string randomBytes(std::size_t size, unsigned seed) {
    std::mt19937 generator(seed);
    std::string out(size, '\0');
    for (auto& c : out) c = static_cast<char>(generator());
    return out;
}

class EveryFlavour : public DataControl {};
class EachAlone : public DataControl {};

TEST_P(EveryFlavour, EveryTypeComesBackByteForByte) {
    // An image and an HTML fragment with its text, as a browser copies them, on both selections.
    const std::string png = "\x89PNG\r\n\x1a\n" + randomBytes(300000, 7);
    const std::string html = "<b>r\xc3\xa9sum\xc3\xa9</b> <i>caf\xc3\xa9</i>";
    const std::vector<std::pair<std::string, std::string>> copied = {
        {"image/png", png}, {"text/html", html}, {"text/plain;charset=utf-8", "r\xc3\xa9sum\xc3\xa9 caf\xc3\xa9"}};
    std::vector<std::string> argv = {binDir() + "/velm_test_copy_owner", "--primary"};
    for (const auto& [type, content] : copied)
        argv.insert(argv.end(), {type, dir_.write("copied" + std::to_string(argv.size()), content)});
    Env env = desktop_->env();
    env["QT_QPA_PLATFORM"] = "wayland";
    const std::string log = dir_.path() + "/owner.log";
    Background owner(argv, env, log);
    // The customer copies with a key in it.
    ASSERT_TRUE(eventually([&] { return readFile(log).find("ready") != std::string::npos; }, 20s));
    ASSERT_TRUE(desktop_->pressOwnKey());
    ASSERT_TRUE(eventually([&] { return readFile(log).find("copied") != std::string::npos; }));
    std::string before[2];
    ASSERT_TRUE(eventually([&] {
        for (const bool primary : {false, true}) before[primary] = types(primary);
        return before[0].find("text/html") != std::string::npos && before[1].find("text/html") != std::string::npos;
    })) << "the owner's types never showed: " << before[0];

    const auto window = openWindow();
    const auto r = helper({"type", "pasted"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "type ok (paste): 6 chars\n");
    EXPECT_TRUE(window->line("text pasted")) << window->said();

    // The owner still runs, but the selections are the keeper's now: the
    // same types in the same order, each with the same bytes.
    for (const bool primary : {false, true}) {
        SCOPED_TRACE(primary ? "primary" : "clipboard");
        EXPECT_EQ(types(primary), before[primary]);
        for (const auto& [type, content] : copied) EXPECT_EQ(bytes(type, primary), content) << type;
    }
    EXPECT_EQ(keepersOf(desktop_->sway()).size(), 1u);
}

TEST_P(EachAlone, SelectionsPastTheBoundAreLeftAsTheyAre) {
    // 40 MiB in each: each alone within the bound, both together past it.
    const std::string big = randomBytes(std::size_t{40} << 20, 11);
    const std::string file = dir_.write("big", big);
    for (const char* selection : {"", "--primary"})
        client({"sh", "-c", std::string("exec wl-copy ") + selection +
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
    ASSERT_TRUE(window->line("key 28 -")) << window->said();
    for (const auto& line : window->lines()) EXPECT_NE(line.rfind("text", 0), 0u) << line;
}

TEST_P(EveryFlavour, AClipboardManagerReadingFirstIsNoPaste) {
    customerCopies("customer text");
    // Reads every new clipboard at once, as clipboard history tools do.
    const std::string reads = dir_.path() + "/reads";
    const auto hasRead = [&](const std::string& text) {
        const auto lines = readLines(reads);
        return std::find(lines.begin(), lines.end(), text) != lines.end();
    };
    Background manager({"wl-paste", "--watch", "sh", "-c", "cat >> '" + reads + "'; echo >> '" + reads + "'"},
                       desktop_->env());
    ASSERT_TRUE(eventually([&] { return hasRead("customer text"); }, 10s));
    const auto window = openWindow();

    // The window is busy while the paste key goes down and reads its paste
    // only after the manager has read the text.
    ASSERT_EQ(kill(window->pid(), SIGSTOP), 0);
    Captured r;
    std::thread typing([&] { r = helper({"type", "late paste"}); });
    EXPECT_TRUE(eventually([&] { return hasRead("late paste"); }, 10s))
        << "the manager read only: " << ::testing::PrintToString(readLines(reads));
    kill(window->pid(), SIGCONT);
    typing.join();
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_TRUE(window->line("text late paste")) << window->said();
    EXPECT_EQ(pasted(), "customer text");
}

TEST_P(EveryFlavour, NoReadAfterThePasteKeyIsNoPaste) {
    customerCopies("customer text");
    // No window: the paste key goes nowhere, and nobody reads.
    const auto r = helper({"type", "lost"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, "type: no application pasted the text\n");
    EXPECT_EQ(pasted(), "customer text");
}

INSTANTIATE_TEST_SUITE_P(Sway, EveryFlavour, testing::Values(DEBIAN12, DEBIAN13, BOTH, EXT_ONLY, WLROOTS_ONLY),
                         [](const auto& p) { return p.param.name; });
INSTANTIATE_TEST_SUITE_P(Sway, EachAlone, testing::Values(EXT_ONLY, WLROOTS_ONLY),
                         [](const auto& p) { return p.param.name; });

}  // namespace
}  // namespace velm::test
