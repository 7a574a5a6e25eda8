// Keys are positions read through the customer's own layout: on a sway whose
// keyboard is French, `key a` types q as on X11, and the layout applications
// see afterwards is still the customer's.
#include <gtest/gtest.h>
#include <linux/input-event-codes.h>
#include <signal.h>

#include <memory>

#include "sway_test_support.h"

namespace velm::test {
namespace {

class FrenchKeyboardOnSway : public testing::TestWithParam<Release> {
protected:
    void SetUp() override {
        sway_ = std::make_unique<Sway>(std::vector<OutputSpec>{OutputSpec{}}, "", GetParam());
        if (!sway_->ok()) GTEST_SKIP() << "no headless sway: " << sway_->error();
        // The customer's keyboard (French) and mouse; their Q key is typed on demand.
        devices_ = std::make_unique<Background>(
            std::vector<std::string>{binDir() + "/velm_test_sway_devices", "fr", std::to_string(KEY_Q)},
            sway_->clientEnv(), dir_.path() + "/devices");
        ASSERT_TRUE(waitForLine(dir_.path() + "/devices", "ready", std::chrono::seconds(10)));
        auto env = sway_->clientEnv();
        env["QT_QPA_PLATFORM"] = "wayland";
        window_ = std::make_unique<Background>(std::vector<std::string>{binDir() + "/velm_test_report_window"}, env,
                                               log());
        ASSERT_TRUE(waitForLine(log(), "ready 1280 800", std::chrono::seconds(20)));
    }
    std::string log() const { return dir_.path() + "/events"; }

    std::unique_ptr<Sway> sway_;
    TempDir dir_;
    std::unique_ptr<Background> devices_;
    std::unique_ptr<Background> window_;
};

TEST_P(FrenchKeyboardOnSway, KeysArePositionsAndTheLayoutStaysTheCustomers) {
    ASSERT_NE(seatKeymapText(*sway_), "") << "the seat announces no keymap";
    // The field's text after each, on AZERTY. Once the helper's keyboard has
    // gone, sway has no current keyboard (and tells new clients no keymap)
    // until the customer presses a key: the runs after the first still type
    // through the customer's layout.
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{"key", "a"}, "q"},
        {{"key", "shift+q"}, "qA"},
        {{"key", "1"}, "qA&"},
        {{"key", "m"}, "qA&,"},
        {{"type", " d\xc3\xa9j\xc3\xa0"}, "qA&, d\xc3\xa9j\xc3\xa0"},
    };
    for (const auto& [args, text] : cases) {
        SCOPED_TRACE(args[1]);
        const auto r = runHelper(*sway_, args);
        EXPECT_EQ(r.exitCode, 0) << r.err;
        EXPECT_TRUE(waitForLine(log(), "text " + text)) << "the field never held: " << text;
    }
    // The customer's own Q key still types a in the window.
    ASSERT_EQ(kill(devices_->pid(), SIGUSR1), 0);
    EXPECT_TRUE(waitForLine(log(), "text qA&, d\xc3\xa9j\xc3\xa0" "a"));
}

INSTANTIATE_TEST_SUITE_P(Sway, FrenchKeyboardOnSway, testing::ValuesIn(RELEASES),
                         [](const auto& p) { return releaseName(p.param); });

}  // namespace
}  // namespace velm::test
