// click and move against a recording desktop: the event sequence, the click
// states and the waits, and the coordinate rules.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>

#include "commands.h"
#include "recording_desktop.h"

namespace velm::helper {
namespace {

using Calls = std::vector<std::string>;

// Run keeps what one command did: the desktop calls in the order they were made, and everything
// the command printed to standard output.
struct Run {
    Calls calls;
    std::string out;
};

// Runs the command with an opener whose desktops all write to one shared Recording, capturing
// stdout meanwhile. It checks the opener was called exactly once, so each command opens one
// desktop. EXPECT rather than ASSERT means the run is still returned when that check fails.
template <typename Command>
Run runCommand(Command command, const Args& words) {
    auto log = std::make_shared<test::Recording>();
    testing::internal::CaptureStdout();
    command(words, test::recorder(log));
    Run run{log->calls, testing::internal::GetCapturedStdout()};
    EXPECT_EQ(log->opened, 1);
    return run;
}

// A left click is a move, a press and a release, each followed by a wait: 20000us after the move
// and after the press, 30000us after the release. The echo shows each coordinate through
// formatCoordinate, so 100 prints as "100.0".
TEST(ClickCommand, PostsMovePressReleaseWithTheirWaits) {
    const auto single = runCommand(cmdClick, {"100", "200"});
    EXPECT_EQ(single.out, "click ok: left @ 100.0,200.0\n");
    EXPECT_EQ(single.calls, (Calls{
                                "move 100.000000 200.000000",
                                "wait 20000us",
                                "left down @ 100.000000 200.000000",
                                "wait 20000us",
                                "left up @ 100.000000 200.000000",
                                "wait 30000us",
                            }));
}

// "Double" is matched after lower-casing, and words past the kind ("extra") are ignored. A double
// click posts one move, then two left press/release pairs with the same waits, ten calls in all.
TEST(ClickCommand, DoubleClickCarriesClickStatesOneOneTwoTwo) {
    const auto run = runCommand(cmdClick, {"-5", "20.5", "Double", "extra"});
    EXPECT_EQ(run.out, "click ok: double @ -5.0,20.5\n");
    EXPECT_EQ(run.calls, (Calls{
                             "move -5.000000 20.500000",
                             "wait 20000us",
                             "left down @ -5.000000 20.500000",
                             "wait 20000us",
                             "left up @ -5.000000 20.500000",
                             "wait 30000us",
                             "left down @ -5.000000 20.500000",
                             "wait 20000us",
                             "left up @ -5.000000 20.500000",
                             "wait 30000us",
                         }));
}

// calls[2] is the first button call because the move and its wait come first. Only an exact
// "right" after Unicode lower-casing selects the right button. "middle", the empty word, "én" and
// "right " (trailing space) all fall back to a left click of six calls, yet each is echoed in
// lower case as given.
TEST(ClickCommand, KindSelectsButtonAndIsEchoedLowerCased) {
    struct Kind {
        std::string given;
        std::string echoed;
        std::string press;  // the first button call
        size_t calls;
    };
    const std::vector<Kind> kinds = {
        {"RIGHT", "right", "right down @ 1.000000 2.000000", 6},
        {"right", "right", "right down @ 1.000000 2.000000", 6},
        {"left", "left", "left down @ 1.000000 2.000000", 6},
        {"middle", "middle", "left down @ 1.000000 2.000000", 6},
        {"", "", "left down @ 1.000000 2.000000", 6},
        {"DOUBLE", "double", "left down @ 1.000000 2.000000", 10},
        {"\xC3\x89N", "\xC3\xA9n", "left down @ 1.000000 2.000000", 6},  // Unicode, not ASCII-only
        {"RIGHT ", "right ", "left down @ 1.000000 2.000000", 6},         // exact equality only
    };
    for (const auto& k : kinds) {
        const auto run = runCommand(cmdClick, {"1", "2", k.given});
        EXPECT_EQ(run.out, "click ok: " + k.echoed + " @ 1.0,2.0\n") << k.given;
        ASSERT_EQ(run.calls.size(), k.calls) << k.given;
        EXPECT_EQ(run.calls[2], k.press) << k.given;
    }
}

// Coordinates use the same parsing as click, so hex "0x10" gives 16 and "1e2" gives 100; the third
// word is ignored and no wait follows the move.
TEST(MoveCommand, PostsOneMoveAndNoWait) {
    const auto run = runCommand(cmdMove, {"1e2", "0x10", "extra"});
    EXPECT_EQ(run.out, "move ok: 100.0,16.0\n");
    EXPECT_EQ(run.calls, Calls{"move 100.000000 16.000000"});
}

// EXPECT_EQ treats -0.0 and 0.0 as equal, so signbit is compared separately to prove "-0" keeps
// its sign. "1e-400" underflows to 0 and is still accepted.
TEST(Coordinates, AcceptWhatStrtodReadsWhole) {
    const std::vector<std::pair<std::string, double>> numbers = {
        {"100", 100},        {"-5", -5},           {"+3", 3},          {"20.5", 20.5},
        {".5", 0.5},         {"5.", 5},            {"1e2", 100},       {"1E+2", 100},
        {"0x10", 16},        {"0X1p-2", 0.25},     {"0x.8", 0.5},      {"-0", -0.0},
        {"1e-400", 0},       {"007", 7},           {"1.7976931348623157e308", 1.7976931348623157e308},
    };
    for (const auto& [text, value] : numbers) {
        const auto parsed = parseCoordinate(text);
        ASSERT_TRUE(parsed.has_value()) << text;
        EXPECT_EQ(*parsed, value) << text;
        EXPECT_EQ(std::signbit(*parsed), std::signbit(value)) << text;
    }
}

// Strings built with an explicit length carry a NUL inside them; these must fail, so parsing
// covers the whole string and not only up to the first NUL.
TEST(Coordinates, RejectEverythingElse) {
    const std::vector<std::string> notNumbers = {
        "", " 1", "\t1", "\n1", "\v1", "\f1", "\r1", "1 ", "1\n", "abc", "1,5", "1.2.3", "--1", "+-1",
        "0x", "1e", "1e+", "0x1p", "e5", ".", "-", "1_000", "\xD9\xA1" /* Arabic-Indic one */,
        std::string("1\0", 2), std::string("1\0" "2", 3),
        // Infinity and NaN name no position; nor does an exponent past the range.
        "inf", "-inf", "INF", "infinity", "+Infinity", "nan", "-nan", "NAN(123)", "1e400", "-1e309",
        "0x1p1024",
    };
    for (const auto& text : notNumbers) EXPECT_FALSE(parseCoordinate(text).has_value()) << "[" << text << "]";
}

// 9007199254740991 still prints in plain form, but the next integer switches to the exponent form,
// as do values as small as 1e-05.
TEST(Coordinates, FormatShortestWithPointZeroForWholeNumbers) {
    const std::vector<std::pair<double, std::string>> forms = {
        {100, "100.0"},
        {-5, "-5.0"},
        {20.5, "20.5"},
        {0, "0.0"},
        {-0.0, "-0.0"},
        {0.1, "0.1"},
        {1.0 / 3, "0.3333333333333333"},
        {1920.75, "1920.75"},
        {1e6, "1000000.0"},
        {1e15, "1000000000000000.0"},
        {9007199254740991.0, "9007199254740991.0"},
        {0.0001, "0.0001"},
        // Out of the ordinary range the exponent form takes over.
        {9007199254740992.0, "9.007199254740992e+15"},
        {1e300, "1e+300"},
        {0.00001, "1e-05"},
        {-1.5e-7, "-1.5e-07"},
    };
    for (const auto& [value, text] : forms) EXPECT_EQ(formatCoordinate(value), text) << text;
}

TEST(Coordinates, FormattedValuesReadBackExactly) {
    // A fixed seed makes any failing value repeat on every run.
    std::mt19937_64 rng(20261212);
    std::uniform_int_distribution<std::uint64_t> bits;
    int checked = 0;
    while (checked < 20000) {
        // Random 64-bit patterns read as doubles reach subnormals, negatives and extreme
        // exponents. Non-finite patterns are skipped without counting, so exactly 20000 finite
        // values are checked.
        const auto raw = bits(rng);
        double value;
        std::memcpy(&value, &raw, sizeof value);
        if (!std::isfinite(value)) continue;
        const auto back = parseCoordinate(formatCoordinate(value));
        ASSERT_TRUE(back.has_value()) << formatCoordinate(value);
        // memcmp compares the bits, so a round trip that turns -0.0 into 0.0 also fails.
        ASSERT_EQ(std::memcmp(&*back, &value, sizeof value), 0) << formatCoordinate(value);
        ++checked;
    }
}

}  // namespace
}  // namespace velm::helper
