// key and type against a recording desktop: chords and their flags, the
// failure lines of a key spec, and type's round trip through the selections.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "commands.h"
#include "keycodes.h"
#include "recording_desktop.h"

namespace velm::helper {
namespace {

using Calls = std::vector<std::string>;

class Keyboard : public testing::Test {
protected:
    template <typename Command>
    std::string run(Command command, const Args& words) {
        testing::internal::CaptureStdout();
        command(words, test::recorder(log));
        return testing::internal::GetCapturedStdout();
    }

    std::shared_ptr<test::Recording> log = std::make_shared<test::Recording>();
};

TEST_F(Keyboard, KeyPressesAndReleasesTheChordTwentyMillisecondsApart) {
    EXPECT_EQ(run(cmdKey, {"Cmd+Space", "ignored"}), "key ok: cmd+space\n");
    EXPECT_EQ(log->calls, (Calls{"key 57 down cmd", "wait 20000us", "key 57 up cmd"}));
}

TEST_F(Keyboard, KeySpecsGiveCodeAndFlags) {
    struct Chord {
        std::string spec;
        std::string pressed;  // Linux code and modifiers, as the recorder writes them
        std::string echoed;
    };
    const std::vector<Chord> chords = {
        {"return", "28", "return"},
        {"enter", "28", "enter"},
        {"A", "30", "a"},  // lower-cased, no Shift
        {"cmd+shift+4", "5 shift+cmd", "cmd+shift+4"},
        {"cmd++a", "30 cmd", "cmd++a"},
        {"+cmd+a+", "30 cmd", "+cmd+a+"},
        {"cmd+cmd+q", "16 cmd", "cmd+cmd+q"},
        {"fn+f1", "59", "fn+f1"},  // fn is accepted and holds no key
        {"Command+Option+Control+Shift+ForwardDelete", "111 ctrl+opt+shift+cmd",
         "command+option+control+shift+forwarddelete"},
        {"alt+opt+ctrl+esc", "1 ctrl+opt", "alt+opt+ctrl+esc"},
        {"CTRL+GRAVE", "41 ctrl", "ctrl+grave"},
    };
    for (const auto& c : chords) {
        log->calls.clear();
        EXPECT_EQ(run(cmdKey, {c.spec}), "key ok: " + c.echoed + "\n") << c.spec;
        const auto space = c.pressed.find(' ');
        const std::string code = c.pressed.substr(0, space);
        const std::string held = space == std::string::npos ? "" : c.pressed.substr(space);
        EXPECT_EQ(log->calls, (Calls{"key " + code + " down" + held, "wait 20000us", "key " + code + " up" + held}))
            << c.spec;
    }
}

TEST_F(Keyboard, KeySpecFailuresNameTheFirstBadPiece) {
    const std::vector<std::pair<std::string, std::string>> failures = {
        {"", "key: empty spec"},
        {"+", "key: empty spec"},
        {"++", "key: empty spec"},
        {"cmd", "key: unknown key cmd"},
        {"super+a", "key: unknown modifier super"},
        {"a+b", "key: unknown modifier a"},
        {"cmd+super+hyper+a", "key: unknown modifier super"},
        {"super+f13", "key: unknown modifier super"},  // modifiers are judged before the key
        {"cmd+f13", "key: unknown key f13"},
        {"cmd+shift+", "key: unknown key shift"},
        {"cmd+kp_enter", "key: unknown key kp_enter"},
        {"cmd+ a", "key: unknown key  a"},
    };
    for (const auto& [spec, line] : failures) {
        const auto parsed = parseKeySpec(spec);
        ASSERT_FALSE(parsed) << spec;
        EXPECT_EQ(parsed.error(), line) << spec;
    }
}

TEST_F(Keyboard, TypePastesThroughBothSelectionsAndPutsThePreviousTextsBack) {
    log->clipboard = "earlier clipboard";
    log->primary = std::nullopt;
    EXPECT_EQ(run(cmdType, {"a", "b", "c"}), "type ok (paste): 5 chars\n");
    EXPECT_EQ(log->calls, (Calls{
                              "read clipboard",
                              "read primary",
                              "set clipboard \"a b c\"",
                              "set primary \"a b c\"",
                              "wait 30000us",
                              "paste down",
                              "wait 30000us",
                              "paste up",
                              "wait 150000us",
                              "waitForPaste 1000ms",
                              "read clipboard",
                              "set clipboard \"earlier clipboard\"",
                              "read primary",
                              "release primary",
                              "wait 60000us",  // for a manager's late copy of the text
                              "read clipboard",
                              "read primary",
                              "persist",
                          }));
    EXPECT_EQ(log->clipboard, "earlier clipboard");
    EXPECT_EQ(log->primary, std::nullopt);
}

// Clipboard managers that copy what is offered and serve their copy: the
// paste of the same text counts, and the customer's texts come back, once
// our text has been put back for them, however often a manager brings ours.
TEST_F(Keyboard, TypeWithAManagerServingItsCopy) {
    struct Case {
        const char* name;
        std::function<void(test::Recording&, const std::string&)> manager;
        std::optional<std::string> clipboard, primary;  // before and after
        int restores;                                   // sets of the clipboard after the paste
    };
    // The manager serves its copy of the typed text at the call `when`, the first `times` times.
    const auto copyAt = [](std::string when, int times = 1) {
        return [when, times, done = 0](test::Recording& r, const std::string& call) mutable {
            if (call != when || done == times) return;
            ++done;
            r.clipboard = "pw";
            r.outcome = PasteOutcome::takenOver;
        };
    };
    const std::vector<Case> cases = {
        {"takes the clipboard over before the paste", copyAt("set primary \"pw\""), "mine", "picked", 1},
        {"takes it over after the paste", copyAt("paste up"), "mine", "picked", 1},
        {"serves its copy once ours is back", copyAt("wait 60000us"), "mine", "picked", 2},
        // Three times at most: a manager that always brings it back wins.
        {"keeps bringing its copy back", copyAt("wait 60000us", 100), "mine", "picked", 3},
        {"refills an emptied clipboard", copyAt("wait 60000us"), std::nullopt, std::nullopt, 2},
    };
    for (const auto& c : cases) {
        log = std::make_shared<test::Recording>();
        log->clipboard = c.clipboard;
        log->primary = c.primary;
        log->peer = c.manager;
        EXPECT_EQ(run(cmdType, {"pw"}), "type ok (paste): 2 chars\n") << c.name;
        const auto restores = std::count_if(log->calls.begin() + 4, log->calls.end(), [](const std::string& call) {
            return call.starts_with("set clipboard") || call == "release clipboard";
        });
        EXPECT_EQ(restores, c.restores) << c.name;
        if (c.restores <= 2) {
            EXPECT_EQ(log->clipboard, c.clipboard) << c.name;
        }
        EXPECT_EQ(log->primary, c.primary) << c.name;
    }
}

TEST_F(Keyboard, TypeKeepsAnEmptyPreviousTextApartFromNone) {
    log->clipboard = "";
    log->primary = "selected words";
    EXPECT_EQ(run(cmdType, {}), "type ok (paste): 0 chars\n");
    EXPECT_EQ(log->calls[2], "set clipboard \"\"");
    EXPECT_EQ(log->clipboard, "");
    EXPECT_EQ(log->primary, "selected words");
}

TEST_F(Keyboard, TypeCountsUserPerceivedCharacters) {
    const std::vector<std::pair<Args, std::string>> texts = {
        {{"a", "", "b"}, "4"},                                   // empty words still get their space
        {{"hello world"}, "11"},                                 // one argument with a space
        {{"e\xCC\x81"}, "1"},                                    // e + combining acute
        {{"\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD"}, "1"},             // thumbs up, skin tone
        {{"\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7"}, "1"},  // family (ZWJ)
        {{"\xF0\x9F\x87\xB9\xF0\x9F\x87\xBC\xF0\x9F\x87\xAF\xF0\x9F\x87\xB5"}, "2"},  // two flags
        {{"\xE9\x80\xA3\xE7\xB7\x9A"}, "2"},                     // two CJK characters
        {{"a\r\nb"}, "3"},                                       // CR LF is one
        {{"\xE1\x84\x80\xE1\x85\xA1\xE1\x86\xA8"}, "1"},         // Hangul jamo syllable
    };
    for (const auto& [words, count] : texts) {
        log->calls.clear();
        EXPECT_EQ(run(cmdType, words), "type ok (paste): " + count + " chars\n") << words[0];
    }
}

TEST_F(Keyboard, TypeOffersStrayBytesAsReplacementCharacters) {
    EXPECT_EQ(run(cmdType, {"caf\xE9"}), "type ok (paste): 4 chars\n");
    EXPECT_EQ(log->calls[2], "set clipboard \"caf\xEF\xBF\xBD\"");
}

}  // namespace
}  // namespace velm::helper
