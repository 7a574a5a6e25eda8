// The helper's promises, one table run on every desktop the tests have (X11,
// sway, GNOME, KDE of each release), each row on a desktop of its own:
// - points: at scale 2, on a pair of outputs of mixed scales, on an output
//   away from the origin, on a turned output, `click` and `move` land where
//   asked (a fraction rounded; a point no output shows on the nearest point of
//   the nearest output) and pixel (x, y) of `shot` is point (x, y);
// - a stop signal at any moment of `key` or `click`, or while they hold a key
//   or button, leaves nothing held; one during `type` puts both selections back;
// - what the customer copied (an image, HTML and text, on both selections) is
//   there after `type`, the same types and the same bytes; more than 64 MiB
//   is left as it was and nothing is pasted;
// - a terminal is a paste target like any other;
// - `type`s at once take turns, each arrives whole and the customer's texts
//   come back;
// - keys are positions read through the customer's layout (French here), and
//   the layout stays theirs.
// A row a desktop cannot show is skipped there with the fixture's reason.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <future>
#include <iostream>
#include <map>
#include <random>
#include <thread>

#include "customer.h"
#include "files.h"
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

// A point as the helper's answer line writes it.
std::string decimal(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", value);
    return text;
}

// The types and sizes of `items`, for a failure message.
std::string describe(const Items& items) {
    std::string out;
    for (const auto& [type, bytes] : items) out += type + " (" + std::to_string(bytes.size()) + " bytes) ";
    return out;
}

std::vector<std::string> typesOf(const Items& items) {
    std::vector<std::string> types;
    for (const auto& item : items) types.push_back(item.first);
    return types;
}

class Conformance : public DesktopRow {
protected:
    // One report window on each output, in the colours above.
    void windows() {
        const auto& outputs = desktop_->outputs();
        for (std::size_t i = 0; i < outputs.size(); ++i) {
            windows_.push_back(customer_->window(COLOURS[i], outputs[i]));
            ASSERT_TRUE(windows_.back()) << "the report window did not come up on output " << i;
        }
    }
    // The customer's texts on both selections; PRIMARY on GNOME through its Xwayland.
    void copyTexts(const std::string& clipboard, const std::string& primary) {
        ASSERT_TRUE(customer_->copy({{"text/plain;charset=utf-8", clipboard}}, false));
        ASSERT_TRUE(customer_->copy({{"text/plain;charset=utf-8", primary}}, true));
    }
    // Both selections are what they were.
    void expectSelections(const Items& clipboard, const Items& primary) {
        const Items clipboardNow = customer_->selection(false);
        const Items primaryNow = customer_->selection(true);
        EXPECT_TRUE(clipboardNow == clipboard) << describe(clipboardNow) << "instead of " << describe(clipboard);
        EXPECT_TRUE(primaryNow == primary) << describe(primaryNow) << "instead of " << describe(primary);
    }
    void clicksAndShotAgree();
    void pastTheBound(const Items& clipboard, const Items& primary, const std::string& line);

    std::vector<std::unique_ptr<ReportWindow>> windows_;
};

// PRIMARY on GNOME goes through its Xwayland; elsewhere this is the default set-up.
DesktopSetup withPrimary() {
    DesktopSetup setup;
    setup.xwayland = true;
    return setup;
}

// ---- Points

// Points of each output (its middle, a fraction, its last point), and points
// no output shows (below a shorter output, far off every side, past the
// bottom at half a point) land where the layout says: on their output, or on
// the nearest point of the nearest output. A move reaches the output's window
// from another one's. A shot is the layout in points, each window whole on its
// output, the text field at its foot the same height above each output's
// bottom edge.
void Conformance::clicksAndShotAgree() {
    const auto& outputs = desktop_->outputs();
    const bool inPixels = customer_->layoutInPixels();
    const Extent extent = extentOf(outputs, inPixels);
    // An output's place in the helper's points.
    struct Place {
        int x, y, w, h;
    };
    std::vector<Place> places;
    for (const auto& o : outputs)
        places.push_back({o.x - extent.left, o.y - extent.top, layoutWidth(o, inPixels), layoutHeight(o, inPixels)});
    // Where a point lands: rounded, then the nearest point of the nearest output.
    const auto landing = [&](double px, double py) {
        const int x = static_cast<int>(std::lround(px)), y = static_cast<int>(std::lround(py));
        std::size_t best = 0;
        long bestDistance = -1;
        std::pair<int, int> point;
        for (std::size_t i = 0; i < places.size(); ++i) {
            const auto& p = places[i];
            const int cx = std::clamp(x, p.x, p.x + p.w - 1), cy = std::clamp(y, p.y, p.y + p.h - 1);
            const long distance = long(cx - x) * (cx - x) + long(cy - y) * (cy - y);
            if (bestDistance < 0 || distance < bestDistance) {
                best = i;
                bestDistance = distance;
                point = {cx, cy};
            }
        }
        return std::tuple{best, point.first, point.second};
    };
    // What the window of output `i` says of layout point (x, y): the
    // compositor's own coordinates, scaled down on an output whose pixels the
    // layout counts.
    const auto seen = [&](std::size_t i, int x, int y) {
        const OutputSpec& o = outputs[i];
        const double shrink = inPixels ? o.scale : 1.0;
        return std::to_string(o.x + static_cast<int>(std::lround((x + extent.left - o.x) / shrink))) + " " +
               std::to_string(o.y + static_cast<int>(std::lround((y + extent.top - o.y) / shrink)));
    };

    std::vector<std::pair<double, double>> points;
    for (const auto& p : places) {
        points.emplace_back(p.x + p.w / 3, p.y + p.h / 2);
        points.emplace_back(p.x + p.w / 3 + 0.4, p.y + p.h / 2 + 0.6);
        points.emplace_back(p.x + p.w - 1, p.y + p.h - 1);
        if (p.y + p.h < extent.height) points.emplace_back(p.x + p.w / 2, extent.height - 1);
    }
    const Place& first = places.front();
    const Place& last = places.back();
    points.emplace_back(-5000, first.y + first.h / 2);
    points.emplace_back(first.x + first.w / 2, -5000);
    // Past the right end, level with the middle of the output that ends there.
    const Place& right = *std::max_element(places.begin(), places.end(),
                                           [](const Place& a, const Place& b) { return a.x + a.w < b.x + b.w; });
    points.emplace_back(5000, right.y + right.h / 2);
    points.emplace_back(last.x + last.w / 2, last.y + last.h + 10.5);
    for (const auto& [px, py] : points) {
        SCOPED_TRACE("click " + decimal(px) + "," + decimal(py));
        const auto r = helper({"click", decimal(px), decimal(py)});
        ASSERT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(r.out, "click ok: left @ " + decimal(px) + "," + decimal(py) + "\n");
        const auto [output, x, y] = landing(px, py);
        // A press soon after one at the same place comes as a double click.
        const auto pressed = windows_[output]->lineOf({"press ", "double "});
        EXPECT_EQ(pressed ? pressed->substr(pressed->find(' ')) : "", " left " + seen(output, x, y))
            << windows_[output]->said();
    }
    // The pointer comes from the window of another output, then moves on by
    // a point there: a motion to that point (a compositor may tell a window
    // the place the pointer entered it by the entry alone).
    for (std::size_t i = 0; i < places.size(); ++i) {
        const int x = places[i].x + places[i].w / 4 + 3, y = places[i].y + places[i].h / 3 + 1;
        for (const int step : {0, 1}) {
            const auto r = helper({"move", std::to_string(x + step), std::to_string(y + step)});
            ASSERT_EQ(r.exitCode, 0) << r.err;
            EXPECT_EQ(r.out, "move ok: " + decimal(x + step) + "," + decimal(y + step) + "\n");
        }
        EXPECT_TRUE(windows_[i]->line("move " + seen(i, x + 1, y + 1)))
            << "the pointer did not come to " << x + 1 << "," << y + 1 << windows_[i]->said();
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
    // Outputs of one height in points have their windows' fields at one height.
    std::map<int, int> fieldAbove;
    for (std::size_t i = 0; i < places.size(); ++i) {
        const auto& p = places[i];
        // Corners and the middle, clear of the window's text field at its bottom.
        for (const auto& [dx, dy] : {std::pair{2, 2}, std::pair{p.w / 2, p.h / 3}, std::pair{p.w - 3, 2}}) {
            EXPECT_EQ(picture->at(p.x + dx, p.y + dy), rgb(COLOURS[i]))
                << "pixel " << p.x + dx << "," << p.y + dy << " of output " << i;
        }
        if (inPixels) continue;
        // The field's lowest row (its frame, whether it has the focus or not),
        // seen from the output's bottom edge, away from where a click left the
        // pointer (on a desktop whose pictures may show it).
        int row = p.y + p.h - 1;
        while (row > p.y + p.h / 2 && picture->at(p.x + p.w * 3 / 4, row) == rgb(COLOURS[i])) --row;
        const int above = p.y + p.h - 1 - row;
        EXPECT_LT(above, p.h / 2) << "no text field at the foot of output " << i;
        const auto same = fieldAbove.emplace(p.h, above).first;
        EXPECT_EQ(above, same->second) << "the text field of output " << i << " stands at another height";
    }
}

TEST_P(Conformance, ScaleTwo) {
    if (!start({.outputs = {{.width = 2560, .height = 1600, .scale = 2}}})) return;
    ASSERT_NO_FATAL_FAILURE(windows());
    clicksAndShotAgree();
}

TEST_P(Conformance, MixedScalePair) {
    // A scale-2 output (1280x800 points) beside a shorter scale-1 one: nothing below the second.
    if (!start({.outputs = {{.width = 2560, .height = 1600, .scale = 2}, {.width = 800, .height = 600, .x = 1280}}}))
        return;
    ASSERT_NO_FATAL_FAILURE(windows());
    clicksAndShotAgree();
}

TEST_P(Conformance, OutputAwayFromTheOrigin) {
    // Left of and above the primary output (a desktop that keeps its layout
    // from 0,0 moves it there), smaller, so that below it lies no output;
    // KWin's virtual outputs stand side by side, all of one size.
    const bool kde = GetParam().kind == Kind::kde;
    const OutputSpec away = kde ? OutputSpec{.width = 1280, .height = 800, .x = 1280}
                                : OutputSpec{.width = 1024, .height = 768, .x = -1024, .y = -300};
    if (!start({.outputs = {{.width = 1280, .height = 800}, away}})) return;
    ASSERT_NO_FATAL_FAILURE(windows());
    clicksAndShotAgree();
}

TEST_P(Conformance, TurnedOutput) {
    // An output on its side (800x1280 points) beside an upright one.
    if (!start({.outputs = {{.width = 1280, .height = 800, .transform = "90"}, {.width = 1280, .height = 800, .x = 800}}}))
        return;
    ASSERT_NO_FATAL_FAILURE(windows());
    clicksAndShotAgree();
}

// A point rounded onto the edge two outputs share lands on the one that shows
// it: the first point of the right one, never the last of the left one.
TEST_P(Conformance, APointOnTheEdgeBetweenTwoOutputsIsOnTheRightOne) {
    // At mixed scales where the desktop has them, two alike side by side elsewhere.
    const DesktopSetup mixed{.outputs = {{.width = 2560, .height = 1600, .scale = 2}, {.x = 1280}}};
    const DesktopSetup alike{.outputs = {{}, {.x = 1280}}};
    if (!start(cannotShow(GetParam(), mixed) ? alike : mixed)) return;
    if (auto why = desktop_->edgeUnavailable()) GTEST_SKIP() << *why;
    ASSERT_NO_FATAL_FAILURE(windows());
    // A press soon after one near it would come as a double click: each a little lower.
    int y = 200;
    for (const auto& [x, window] : {std::pair{"1279.6", 1}, {"1280", 1}, {"1280.4", 1}, {"1279.4", 0}, {"1279", 0}}) {
        SCOPED_TRACE(x);
        y += 40;
        const auto r = helper({"click", x, std::to_string(y)});
        ASSERT_EQ(r.exitCode, 0) << r.err;
        const int lands = window == 1 ? 1280 : 1279;
        EXPECT_EQ(windows_[window]->line("press "), "press left " + std::to_string(lands) + " " + std::to_string(y))
            << windows_[0]->said() << windows_[1]->said();
    }
}

// ---- Nothing held

TEST_P(Conformance, AStopSignalAtAnyMomentLeavesNothingHeld) {
    if (!start({})) return;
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

// The signal comes once the window has seen the hold. Whether it came in time
// or after the command's end, the command answers for it, lets go of what it
// held, and the next key arrives alone (a compositor such as KWin 5.27 keeps
// the keys of a client that has gone pressed).
TEST_P(Conformance, AStopSignalWhileAKeyOrButtonIsHeldLetsItGoFirst) {
    if (!start({})) return;
    ASSERT_NO_FATAL_FAILURE(windows());
    ReportWindow& window = *windows_.front();
    struct Case {
        std::vector<std::string> args;
        const char* held;      // what the window says once it is held: the moment of the signal
        const char* released;  // what it must say after the signal
    };
    const Case cases[] = {
        {{"key", "ctrl+a"}, "key 30 ctrl", nullptr},
        {{"click", "300", "200"}, "press left 300 200", "release left 300 200"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[0]);
        window.clear();
        TempDir dir;
        std::vector<std::string> argv = {binDir() + "/velm-gui-helper"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        Background running(argv, desktop_->env(), dir.path() + "/helper.log");
        ASSERT_TRUE(window.line(c.held)) << window.said();
        kill(running.pid(), SIGTERM);
        const auto status = running.exitStatus(5s);
        const std::string said = readFile(dir.path() + "/helper.log");
        if (status == 0) {
            EXPECT_EQ(said.rfind(c.args[0] + " ok: ", 0), 0u) << said;
        } else {
            EXPECT_EQ(status, 1);
            EXPECT_EQ(said, c.args[0] + ": interrupted by SIGTERM\n");
        }
        if (c.released) {
            EXPECT_TRUE(window.line(c.released)) << window.said();
        }
        const auto r = helper({"key", "return"});
        ASSERT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(window.line("key 28"), "key 28 -") << window.said();
    }
}

// Nobody pastes, so `type` holds the clipboard until a signal ends it: both
// selections are the customer's again, and the command says what ended it.
TEST_P(Conformance, AStopSignalDuringTypePutsBothSelectionsBack) {
    if (!start(withPrimary())) return;
    ASSERT_NO_FATAL_FAILURE(copyTexts("customer's clipboard", "customer's primary"));
    const Items clipboard = customer_->selection(false);
    const Items primary = customer_->selection(true);
    for (const auto& [signal, name] : {std::pair{SIGTERM, "SIGTERM"}, {SIGINT, "SIGINT"}, {SIGHUP, "SIGHUP"}}) {
        SCOPED_TRACE(name);
        // As they are offered now (after a first run, by the helper's keeper).
        const auto offered = customer_->offeredTypes(false);
        TempDir dir;
        Background typing({binDir() + "/velm-gui-helper", "type", "borrowed"}, desktop_->env(), dir.path() + "/log");
        // The helper's own offer of its text, seen without reading it (a read would count as the paste).
        ASSERT_TRUE(eventually([&] { return customer_->offeredTypes(false) != offered; }, 10s))
            << "the helper never took the clipboard: " << readFile(dir.path() + "/log");
        kill(typing.pid(), signal);
        EXPECT_EQ(typing.exitStatus(10s), 1);
        EXPECT_EQ(readFile(dir.path() + "/log"), "type: interrupted by " + std::string(name) + "\n");
        expectSelections(clipboard, primary);
    }
}

// ---- Nothing lost

// Copied first: on GNOME the customer's program needs the focus for it. Read
// after the helper has gone, where a keeper serves them.
TEST_P(Conformance, EveryTypeOfBothSelectionsComesBackAfterType) {
    if (!start(withPrimary())) return;
    const Items copied = {{"image/png", noise(3 << 20, 7)},
                          {"text/html", "<p>r\xc3\xa9sum\xc3\xa9 <b>gras</b></p>"},
                          {"text/plain;charset=utf-8", "r\xc3\xa9sum\xc3\xa9 gras"}};
    const Items highlighted = {{"image/png", noise(300000, 11)}, {"text/html", "<i>caf\xc3\xa9</i>"}};
    ASSERT_TRUE(customer_->copy(copied, false)) << "the customer's program did not get the clipboard";
    ASSERT_TRUE(customer_->copy(highlighted, true)) << "the customer's program did not get the primary selection";
    ASSERT_NO_FATAL_FAILURE(windows());
    const Items before[] = {customer_->selection(false), customer_->selection(true)};
    const std::vector<std::string> listed[] = {customer_->offeredTypes(false), customer_->offeredTypes(true)};
    for (const bool primary : {false, true})
        for (const auto& item : primary ? highlighted : copied)
            ASSERT_NE(std::find(before[primary].begin(), before[primary].end(), item), before[primary].end())
                << item.first << " is not on the " << (primary ? "primary selection" : "clipboard") << ", which offers "
                << describe(before[primary]);

    const auto r = helper({"type", "coll\xc3\xa9"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "type ok (paste): 5 chars\n");
    EXPECT_EQ(windows_.front()->line("text "), "text coll\xc3\xa9") << windows_.front()->said();
    for (const bool primary : {false, true}) {
        SCOPED_TRACE(primary ? "primary" : "clipboard");
        const Items after = customer_->selection(primary);
        EXPECT_EQ(typesOf(after), typesOf(before[primary]));
        EXPECT_TRUE(after == before[primary]) << "the bytes of a type changed";
        // Listed as their owner listed them.
        EXPECT_EQ(customer_->offeredTypes(primary), listed[primary]);
    }
}

// Past the bound nothing is borrowed: the selections stay as they were and
// nothing is pasted; the line names the selection that went past it.
void Conformance::pastTheBound(const Items& clipboard, const Items& primary, const std::string& line) {
    if (!start(withPrimary())) return;
    // Copied with no window up: on GNOME the customer's program takes the focus for it.
    ASSERT_TRUE(customer_->copy(clipboard, false));
    if (!primary.empty()) {
        ASSERT_TRUE(customer_->copy(primary, true));
    }
    const Items clipboardBefore = customer_->selection(false);
    const Items primaryBefore = customer_->selection(true);
    ASSERT_NO_FATAL_FAILURE(windows());
    ReportWindow& window = *windows_.front();
    const auto r = helper({"type", "never"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, line);
    // Nothing was pasted: the window sees a key sent after the failure, and no text before it.
    ASSERT_EQ(helper({"key", "return"}).exitCode, 0);
    ASSERT_TRUE(window.line("key 28")) << window.said();
    for (const auto& said : window.lines()) EXPECT_NE(said.rfind("text", 0), 0u) << said;
    expectSelections(clipboardBefore, primaryBefore);
}

// PRIMARY holds a text: Plasma 6's Klipper now and then fills an empty one
// with its own item after such a read, as it may at any time.
TEST_P(Conformance, MoreThan64MiBOnTheClipboardIsLeftAsItWasAndNothingIsPasted) {
    pastTheBound({{"image/png", noise((64 << 20) + 1, 5)}, {"text/plain;charset=utf-8", "small"}},
                 {{"text/plain;charset=utf-8", "customer's primary"}},
                 "type: the clipboard was left as it was: the selections hold more than 64 MiB\n");
}

// Each alone within the bound, both together past it.
TEST_P(Conformance, BothSelectionsTogetherPastTheBoundAreLeftAsTheyWere) {
    pastTheBound({{"application/octet-stream", noise(40 << 20, 9)}}, {{"application/octet-stream", noise(40 << 20, 13)}},
                 "type: the primary selection was left as it was: the selections hold more than 64 MiB\n");
}

TEST_P(Conformance, ATerminalIsAPasteTarget) {
    if (!start(withPrimary())) return;
    if (const auto why = desktop_->terminalUnavailable()) GTEST_SKIP() << *why;
    ASSERT_NO_FATAL_FAILURE(copyTexts("customer's clipboard", "customer's primary"));
    const Items clipboard = customer_->selection(false);
    const Items primary = customer_->selection(true);
    TempDir dir;
    chmod(dir.path().c_str(), 0777);  // the terminal's shell, the session's user, writes there
    const std::string out = dir.path() + "/line";
    const auto terminal = customer_->terminal("IFS= read -r line; printf %s \"$line\" > " + out + ".part; mv " + out +
                                              ".part " + out);
    ASSERT_TRUE(terminal) << "the terminal did not start";

    // Words joined by a space each, as the command line gave them.
    const auto r = helper({"type", "h\xc3\xa9llo", " w\xc3\xb6rld", "\xe2\x9c\x93", "$HOME"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "type ok (paste): 20 chars\n");
    ASSERT_EQ(helper({"key", "return"}).exitCode, 0);
    ASSERT_TRUE(eventually([&] { return exists(out); }, 10s)) << "nothing arrived in the terminal";
    EXPECT_EQ(readFile(out), "h\xc3\xa9llo  w\xc3\xb6rld \xe2\x9c\x93 $HOME");
    expectSelections(clipboard, primary);
}

// They take turns at the display: each answers ok, each text arrives once and
// whole, and the customer's texts are back at the end.
TEST_P(Conformance, TypesAtOnceTakeTurnsAndEachArrivesWhole) {
    if (!start(withPrimary())) return;
    ASSERT_NO_FATAL_FAILURE(copyTexts("customer's clipboard", "customer's primary"));
    ASSERT_NO_FATAL_FAILURE(windows());
    const Items clipboard = customer_->selection(false);
    const Items primary = customer_->selection(true);
    constexpr int COUNT = 10;
    std::vector<std::future<Captured>> runs;
    for (int i = 0; i < COUNT; ++i)
        runs.push_back(std::async(std::launch::async, [this, i] { return helper({"type", "[T" + std::to_string(i) + "]"}); }));
    std::vector<std::string> wanted;
    for (int i = 0; i < COUNT; ++i) {
        const auto r = runs[static_cast<std::size_t>(i)].get();
        EXPECT_EQ(r.exitCode, 0) << i << ": " << r.err;
        EXPECT_EQ(r.out, "type ok (paste): 4 chars\n") << i;
        wanted.push_back("[T" + std::to_string(i) + "]");
    }
    std::sort(wanted.begin(), wanted.end());
    // The field's text, cut into the pieces pasted into it.
    ReportWindow& window = *windows_.front();
    std::vector<std::string> pieces;
    const bool whole = eventually([&] {
        std::string text;
        for (const auto& line : window.lines())
            if (line.rfind("text ", 0) == 0) text = line.substr(5);
        pieces.clear();
        for (std::size_t at = 0; at < text.size();) {
            const auto end = text.find(']', at);
            pieces.push_back(text.substr(at, end == std::string::npos ? end : end - at + 1));
            at = end == std::string::npos ? text.size() : end + 1;
        }
        std::sort(pieces.begin(), pieces.end());
        return pieces == wanted;
    });
    EXPECT_TRUE(whole) << testing::PrintToString(pieces) << window.said();
    expectSelections(clipboard, primary);
}

// ---- The customer's layout

TEST_P(Conformance, KeysArePositionsReadThroughTheCustomersLayout) {
    if (!start({.layout = "fr"})) return;
    ASSERT_NO_FATAL_FAILURE(windows());
    ReportWindow& window = *windows_.front();
    if (const auto layout = customer_->keyboardLayout()) {
        EXPECT_EQ(*layout, "fr") << "the desktop does not have the customer's layout";
    }
    // The field's text after each, on AZERTY: the US a and q positions carry
    // q and a. Once the helper's keyboard has gone, a compositor may have no
    // current keyboard until the customer presses a key: the runs after the
    // first still type through the customer's layout.
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{"key", "a"}, "q"},
        {{"key", "q"}, "qa"},
        {{"key", "shift+q"}, "qaA"},
        {{"key", "1"}, "qaA&"},
        {{"key", "m"}, "qaA&,"},
        {{"type", " d\xc3\xa9j\xc3\xa0"}, "qaA&, d\xc3\xa9j\xc3\xa0"},
    };
    for (const auto& [args, text] : cases) {
        SCOPED_TRACE(args[0] + " " + args[1]);
        const auto r = helper(args);
        EXPECT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(window.line("text "), "text " + text) << window.said();
    }
    // The layout stays the customer's: their own Q key types a, and the
    // desktop tells the same layout.
    if (desktop_->pressOwnKey()) {
        EXPECT_EQ(window.line("text "), "text qaA&, d\xc3\xa9j\xc3\xa0" "a") << window.said();
    }
    if (const auto layout = customer_->keyboardLayout()) {
        EXPECT_EQ(*layout, "fr");
    }
}

INSTANTIATE_TEST_SUITE_P(Desktops, Conformance, testing::ValuesIn(everyDesktop(false)),
                         [](const auto& spec) { return spec.param.name(); });

}  // namespace
}  // namespace velm::test
