// The helper's promises, one table run on every desktop the tests have (X11,
// sway, GNOME, KDE), each row on a desktop of its own:
// - points: at scale 2, on a pair of outputs of mixed scales, on an output
//   away from the origin, `click` lands where asked (a point no output shows
//   on the nearest output) and pixel (x, y) of `shot` is point (x, y);
// - a stop signal at any moment of `key` or `click` leaves nothing held;
// - what the customer copied (an image and an HTML fragment) is there after
//   `type`, the same types and the same bytes;
// - a terminal is a paste target like any other;
// - two `type`s at once both arrive whole and the customer's text comes back;
// - keys are positions read through the customer's layout (French here), and
//   the layout stays theirs.
// A row a desktop cannot show is skipped there with the reason.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <future>
#include <random>
#include <thread>

#include "customer.h"
#include "picture.h"

namespace velm::test {
namespace {

using namespace std::chrono_literals;

const char* const COLOURS[] = {"#20c040", "#c04020", "#2040c0"};

std::array<int, 3> rgb(const std::string& colour) {
    const auto channel = [&](int i) { return std::stoi(colour.substr(1 + 2 * static_cast<std::size_t>(i), 2), nullptr, 16); };
    return {channel(0), channel(1), channel(2)};
}

std::string noise(std::size_t size, unsigned seed) {
    std::string bytes(size, '\0');
    for (auto& b : bytes) b = static_cast<char>((seed = seed * 1103515245 + 12345) >> 16);
    return bytes;
}


// The types and sizes of `items`, for a failure message.
std::string describe(const Items& items) {
    std::string out;
    for (const auto& [type, bytes] : items) out += type + " (" + std::to_string(bytes.size()) + " bytes) ";
    return out;
}

// Rows a desktop does not pass yet, beside the faults every table of the
// desktops knows (knownFault), with whose work they are. They skip with that
// note while the work lands; each entry goes when its row passes.
// VELM_KNOWN_FAULTS=run runs them too.
struct OpenRow {
    Kind kind;
    std::vector<Release> releases;
    const char* row;
    const char* reason;
};
const std::vector<Release> ALL = {Release::debian12, Release::debian13, Release::unstable};
const OpenRow OPEN[] = {
    {Kind::gnome, ALL, "KeysArePositionsReadThroughTheCustomersLayout",
     "plain Mutter does not apply the input sources (GNOME Shell does): the layout never reaches the seat "
     "(testbed, gnome)"},
};

std::optional<std::string> openRow(const DesktopSpec& spec, const std::string& row) {
    const char* run = std::getenv("VELM_KNOWN_FAULTS");
    if (run && std::string(run) == "run") return std::nullopt;
    for (const auto& open : OPEN)
        if (open.kind == spec.kind && row == open.row &&
            std::find(open.releases.begin(), open.releases.end(), spec.release) != open.releases.end())
            return std::string("open: ") + open.reason;
    return std::nullopt;
}

class Conformance : public testing::TestWithParam<DesktopSpec> {
protected:
    // The desktop for this row, which uses the helper's `commands`; false
    // (the row skipped) where the desktop cannot show it or knows it fails.
    bool start(const DesktopSetup& setup, std::initializer_list<const char*> commands) {
        const std::string row = testing::UnitTest::GetInstance()->current_test_info()->name();
        std::optional<std::string> why = cannotShow(GetParam(), setup);
        if (!why) why = openRow(GetParam(), row.substr(0, row.find('/')));
        for (const char* command : commands)
            if (!why) why = knownFault(GetParam(), command);
        if (why) {
            skip(*why);
            return false;
        }
        desktop_ = startDesktop(GetParam(), setup);
        if (!desktop_->error().empty()) {
            skip(desktop_->error());
            return false;
        }
        customer_ = std::make_unique<Customer>(GetParam(), *desktop_);
        return true;
    }
    void skip(const std::string& why) { GTEST_SKIP() << why; }
    // One report window on each output, in the colours above.
    void windows() {
        const auto& outputs = desktop_->outputs();
        for (std::size_t i = 0; i < outputs.size(); ++i) {
            windows_.push_back(customer_->window(COLOURS[i], outputs[i]));
            ASSERT_TRUE(windows_.back()) << "the report window did not come up on output " << i;
        }
    }
    Captured helper(const std::vector<std::string>& args) { return customer_->helper(args); }
    void clicksAndShotAgree();

    std::unique_ptr<HeadlessDesktop> desktop_;
    std::unique_ptr<Customer> customer_;
    std::vector<std::unique_ptr<ReportWindow>> windows_;
};

// ---- Points

// Clicks at points of each output, and below the middle of a shorter one
// where no output is, land where asked (that one on the nearest output); a
// shot is the layout in points.
void Conformance::clicksAndShotAgree() {
    const auto& outputs = desktop_->outputs();
    const bool inPixels = customer_->layoutInPixels();
    const Extent extent = extentOf(outputs, inPixels);
    struct Where {
        int x, y;            // the helper's point
        std::size_t output;  // the output it lands on
        int landX, landY;    // the point it lands on
    };
    std::vector<Where> points;
    for (std::size_t i = 0; i < outputs.size(); ++i) {
        const int x = outputs[i].x - extent.left, y = outputs[i].y - extent.top;
        const int w = layoutWidth(outputs[i], inPixels), h = layoutHeight(outputs[i], inPixels);
        points.push_back({x + w / 3, y + h / 2, i, x + w / 3, y + h / 2});
        points.push_back({x + w - 1, y + h - 1, i, x + w - 1, y + h - 1});
        if (y + h < extent.height) points.push_back({x + w / 2, extent.height - 1, i, x + w / 2, y + h - 1});
    }
    for (const Where& p : points) {
        SCOPED_TRACE("click " + std::to_string(p.x) + "," + std::to_string(p.y));
        const auto r = helper({"click", std::to_string(p.x), std::to_string(p.y)});
        ASSERT_EQ(r.exitCode, 0) << r.err;
        // The window tells the compositor's own coordinates, scaled down on
        // an output whose pixels the layout counts.
        const OutputSpec& o = outputs[p.output];
        const double shrink = inPixels ? o.scale : 1.0;
        const int seenX = o.x + static_cast<int>(std::lround((p.landX + extent.left - o.x) / shrink));
        const int seenY = o.y + static_cast<int>(std::lround((p.landY + extent.top - o.y) / shrink));
        EXPECT_EQ(windows_[p.output]->line("press "), "press left " + std::to_string(seenX) + " " + std::to_string(seenY))
            << windows_[p.output]->said();
    }

    if (const auto why = desktop_->captureUnavailable()) {
        std::cout << "no shot here: " << *why << "\n";
        return;
    }
    // Kept to be looked at, in build/test-artifacts.
    const std::filesystem::path artifacts = std::filesystem::path(binDir()).parent_path() / "test-artifacts";
    std::filesystem::create_directories(artifacts);
    std::string name = testing::UnitTest::GetInstance()->current_test_info()->name();
    std::replace(name.begin(), name.end(), '/', '-');
    const std::string path = (artifacts / ("conformance-" + name + ".png")).string();
    // What `shot` runs, from where it is built.
    const auto r = runCaptured({{binDir() + "/screencapture", "-x", "-t", "png", path}, desktop_->env(), {}, 30s});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const auto picture = readPng(path);
    ASSERT_TRUE(picture);
    EXPECT_EQ(picture->width, extent.width);
    EXPECT_EQ(picture->height, extent.height);
    for (std::size_t i = 0; i < outputs.size(); ++i) {
        const int w = layoutWidth(outputs[i], inPixels), h = layoutHeight(outputs[i], inPixels);
        // Corners and the middle, clear of the window's text field at its bottom.
        for (const auto& [dx, dy] : {std::pair{2, 2}, std::pair{w / 2, h / 3}, std::pair{w - 3, 2}}) {
            const int x = outputs[i].x - extent.left + dx, y = outputs[i].y - extent.top + dy;
            EXPECT_EQ(picture->at(x, y), rgb(COLOURS[i])) << "pixel " << x << "," << y << " of output " << i;
        }
    }
}

TEST_P(Conformance, ScaleTwo) {
    if (!start({.outputs = {{.width = 2560, .height = 1600, .scale = 2}}, .layout = {}}, {"click", "shot"})) return;
    ASSERT_NO_FATAL_FAILURE(windows());
    clicksAndShotAgree();
}

TEST_P(Conformance, MixedScalePair) {
    // A scale-2 output (1280x800 points) beside a shorter scale-1 one: nothing below the second.
    if (!start({.outputs = {{.width = 2560, .height = 1600, .scale = 2}, {.width = 800, .height = 600, .x = 1280}},
                .layout = {}},
               {"click", "shot"}))
        return;
    ASSERT_NO_FATAL_FAILURE(windows());
    clicksAndShotAgree();
}

TEST_P(Conformance, OutputAwayFromTheOrigin) {
    // Left of the primary output (a desktop that keeps its layout from 0,0
    // moves it there), shorter, so that below it lies no output; KWin's
    // virtual outputs stand side by side, all of one size.
    const bool kde = GetParam().kind == Kind::kde;
    const DesktopSetup setup{.outputs = {{.width = 1280, .height = 800},
                                         {.width = 1280, .height = kde ? 800 : 600, .x = kde ? 1280 : -1280}},
                             .layout = {}};
    if (!start(setup, {"click", "shot"})) return;
    ASSERT_NO_FATAL_FAILURE(windows());
    clicksAndShotAgree();
}

// ---- Nothing held

TEST_P(Conformance, AStopSignalAtAnyMomentLeavesNothingHeld) {
    if (!start({}, {"key", "click"})) return;
    ASSERT_NO_FATAL_FAILURE(windows());
    ReportWindow& window = *windows_.front();
    std::random_device seed;
    const unsigned seedValue = seed();
    std::mt19937 random(seedValue);
    SCOPED_TRACE("seed " + std::to_string(seedValue));
    // From before the desktop opens to past the end of each command.
    const std::pair<std::vector<std::string>, int> commands[] = {{{"key", "ctrl+a"}, 50}, {{"click", "300", "300"}, 120}};
    for (const auto& [command, longest] : commands) {
        std::uniform_int_distribution<int> moment(0, longest);
        for (const int signal : {SIGTERM, SIGHUP, SIGINT}) {
            for (int run = 0; run < 6; ++run) {
                std::vector<std::string> argv = {binDir() + "/velm-gui-helper"};
                argv.insert(argv.end(), command.begin(), command.end());
                Background helper(argv, desktop_->env(), "/dev/null");
                std::this_thread::sleep_for(std::chrono::milliseconds(moment(random)));
                kill(helper.pid(), signal);
                ASSERT_TRUE(helper.exitStatus(20s)) << command[0] << " did not end";
            }
        }
    }
    EXPECT_EQ(customer_->held(), "");
    // Every press the window saw comes up again (a busy window may tell the last a little later).
    const auto stillPressed = [&] {
        int pressed = 0;
        for (const auto& line : window.lines()) {
            // A second press soon after the first comes as a double click.
            if (line.rfind("press left", 0) == 0 || line.rfind("double left", 0) == 0) ++pressed;
            if (line.rfind("release left", 0) == 0) --pressed;
        }
        return pressed;
    };
    EXPECT_TRUE(eventually([&] { return stillPressed() == 0; })) << stillPressed() << " held" << window.said();
    // A key now comes alone: no modifier stayed down, and no letter repeated meanwhile.
    window.clear();
    const auto r = helper({"key", "b"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(window.line("key 48"), "key 48 -") << window.said();
    for (const auto& line : window.lines())
        EXPECT_TRUE(line.rfind("text", 0) != 0 || line.find('a') == std::string::npos) << line;
}

// ---- Nothing lost

std::vector<std::string> typesOf(const Items& items) {
    std::vector<std::string> types;
    for (const auto& item : items) types.push_back(item.first);
    return types;
}

TEST_P(Conformance, AnImageAndHtmlOnTheClipboardComeBackAfterType) {
    if (!start({}, {"type"})) return;
    // Copied first: on GNOME the customer's program needs the focus for it.
    const Items copied = {{"image/png", noise(4096, 7)}, {"text/html", "<p>r\xc3\xa9sum\xc3\xa9 <b>gras</b></p>"}};
    ASSERT_TRUE(customer_->copy(copied, false)) << "the customer's program did not get the clipboard";
    ASSERT_NO_FATAL_FAILURE(windows());
    const Items before = customer_->selection(false);
    for (const auto& item : copied)
        ASSERT_NE(std::find(before.begin(), before.end(), item), before.end())
            << item.first << " is not on the clipboard, which offers " << testing::PrintToString(typesOf(before));

    const auto r = helper({"type", "coll\xc3\xa9"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(windows_.front()->line("text "), "text coll\xc3\xa9") << windows_.front()->said();
    const Items after = customer_->selection(false);
    EXPECT_EQ(typesOf(after), typesOf(before));
    EXPECT_TRUE(after == before) << "the bytes of a type changed";
}

TEST_P(Conformance, ATerminalIsAPasteTarget) {
    // GNOME's PRIMARY, which a terminal's Shift+Insert reads, is set through its Xwayland.
    DesktopSetup setup;
    setup.xwayland = true;
    if (!start(setup, {"type", "key"})) return;
    if (const auto why = desktop_->terminalUnavailable()) GTEST_SKIP() << *why;
    ASSERT_TRUE(customer_->copy({{"text/plain;charset=utf-8", "customer's clipboard"}}, false));
    ASSERT_TRUE(customer_->copy({{"text/plain;charset=utf-8", "customer's primary"}}, true));
    const Items clipboard = customer_->selection(false), primary = customer_->selection(true);
    TempDir dir;
    chmod(dir.path().c_str(), 0777);  // the terminal's shell, the session's user, writes there
    const std::string out = dir.path() + "/line";
    const auto terminal = customer_->terminal("IFS= read -r line; printf %s \"$line\" > " + out + ".part; mv " + out +
                                              ".part " + out);
    ASSERT_TRUE(terminal) << "the terminal did not start";

    const std::string text = "h\xc3\xa9llo  w\xc3\xb6rld \xe2\x9c\x93 $HOME";
    const auto r = helper({"type", text});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    ASSERT_EQ(helper({"key", "return"}).exitCode, 0);
    ASSERT_TRUE(eventually([&] { return access(out.c_str(), F_OK) == 0; }, 10s)) << "nothing arrived in the terminal";
    EXPECT_EQ(readFile(out), text);
    EXPECT_TRUE(customer_->selection(false) == clipboard);
    Items primaryAfter = customer_->selection(true);
    if (GetParam().kind == Kind::gnome) {
        // GNOME's PRIMARY is put back through Xwayland exactly as X programs saw it; Mutter's
        // bridge lists the UTF8_STRING it showed them beside the text to Wayland programs too.
        const auto utf8 = std::find_if(primaryAfter.begin(), primaryAfter.end(),
                                       [](const auto& item) { return item.first == "text/plain;charset=utf-8"; });
        const std::optional<std::string> typed =
            utf8 == primaryAfter.end() ? std::nullopt : std::optional<std::string>(utf8->second);
        std::erase_if(primaryAfter, [&](const auto& item) { return item.first == "UTF8_STRING" && item.second == typed; });
    }
    EXPECT_TRUE(primaryAfter == primary) << describe(primaryAfter) << "instead of " << describe(primary);
}

TEST_P(Conformance, TwoTypesAtOnceBothArriveWhole) {
    if (!start({}, {"type"})) return;
    ASSERT_TRUE(customer_->copy({{"text/plain;charset=utf-8", "customer's text"}}, false));
    ASSERT_NO_FATAL_FAILURE(windows());
    const Items before = customer_->selection(false);
    const std::string first = "[first \xe6\xbc\xa2]", second = "[second \xc3\xa9]";
    auto one = std::async(std::launch::async, [&] { return helper({"type", first}); });
    auto two = std::async(std::launch::async, [&] { return helper({"type", second}); });
    for (auto* run : {&one, &two}) {
        const auto r = run->get();
        EXPECT_EQ(r.exitCode, 0) << r.err;
    }
    ReportWindow& window = *windows_.front();
    const bool whole = eventually([&] {
        std::string text;
        for (const auto& line : window.lines())
            if (line.rfind("text ", 0) == 0) text = line.substr(5);
        return text == first + second || text == second + first;
    });
    EXPECT_TRUE(whole) << window.said();
    EXPECT_TRUE(customer_->selection(false) == before);
}

// ---- The customer's layout

TEST_P(Conformance, KeysArePositionsReadThroughTheCustomersLayout) {
    if (!start({.outputs = {OutputSpec{}}, .layout = "fr"}, {"key"})) return;
    ASSERT_NO_FATAL_FAILURE(windows());
    ReportWindow& window = *windows_.front();
    // On a French keyboard the US a and q positions carry q and a.
    ASSERT_EQ(helper({"key", "a"}).exitCode, 0);
    EXPECT_EQ(window.line("text "), "text q") << window.said();
    ASSERT_EQ(helper({"key", "q"}).exitCode, 0);
    EXPECT_EQ(window.line("text "), "text qa") << window.said();
    if (const auto layout = customer_->keyboardLayout()) {
        EXPECT_EQ(*layout, "fr");
    }
}

INSTANTIATE_TEST_SUITE_P(Desktops, Conformance, testing::ValuesIn(everyDesktop(false)),
                         [](const auto& spec) { return spec.param.name(); });

}  // namespace
}  // namespace velm::test
