// The ways a desktop command ends early, against a recording desktop: a stop
// signal in the middle of a key, a click or a paste, a customer's clipboard
// too large to borrow, a paste nobody read. Whatever went down comes up
// before the one failure line, and what was borrowed goes back.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "commands.h"
#include "keycodes.h"
#include "process.h"
#include "recording_desktop.h"

namespace velm::helper {
namespace {

using Calls = std::vector<std::string>;

struct Case {
    const char* name;
    std::function<void(const Args&, const DesktopOpener&)> command;
    Args words;
    std::function<void(test::Recording&)> setUp;
    const char* line;  // the failure line, a regular expression
    Calls calls;       // everything the desktop was asked, in order
};

Calls linesOf(const std::string& path) {
    Calls lines;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

const Case CASES[] = {
    {"KeyInterruptedWhileHeld", cmdKey, {"ctrl+a"}, [](auto& r) { r.stopDuringWait = 1; },
     "^key: interrupted by SIGTERM\n$",
     {"key 30 down ctrl", "wait 20000us", "key 30 up ctrl", "release all"}},
    // The desktop stops answering while the key is down: the time bound asks
    // the command to stop, so the key goes up before the line.
    {"KeyHeldWhenTheTimeBoundPasses", cmdKey, {"ctrl+a"},
     [](auto& r) {
         r.realWait = std::chrono::seconds(5);
         r.commandLimit = std::chrono::milliseconds(50);
     },
     "^key: cannot open display\n$", {"key 30 down ctrl", "wait 20000us", "key 30 up ctrl", "release all"}},
    {"ClickInterruptedWhilePressed", cmdClick, {"10", "20"}, [](auto& r) { r.stopDuringWait = 2; },
     "^click: interrupted by SIGTERM\n$",
     {"move 10.000000 20.000000", "wait 20000us", "left down @ 10.000000 20.000000", "wait 20000us",
      "left up @ 10.000000 20.000000", "wait 30000us", "release all"}},
    {"DoubleClickInterruptedBeforeTheSecondClick", cmdClick, {"10", "20", "double"},
     [](auto& r) { r.stopDuringWait = 3; }, "^click: interrupted by SIGTERM\n$",
     {"move 10.000000 20.000000", "wait 20000us", "left down @ 10.000000 20.000000", "wait 20000us",
      "left up @ 10.000000 20.000000", "wait 30000us", "release all"}},
    {"TypeInterruptedBeforeThePaste", cmdType, {"secret"},
     [](auto& r) {
         r.stopDuringWait = 1;
         r.clipboard = "mine";
     },
     "^type: interrupted by SIGTERM\n$",
     {"read clipboard", "read primary", "set clipboard \"secret\"", "set primary \"secret\"", "wait 30000us",
      "read clipboard", "set clipboard \"mine\"", "read primary", "release primary", "persist", "release all"}},
    {"TypeLeavesAClipboardTooLargeToBorrowAlone", cmdType, {"x"}, [](auto& r) { r.clipboard = std::string(SAVED_SELECTIONS_LIMIT + 1, 'x'); },
     "^type: the clipboard was left as it was: the selections hold more than 64 MiB\n$",
     {"read clipboard", "release all"}},
    {"TypeCountsBothSelectionsAgainstOneBound", cmdType, {"x"},
     [](auto& r) {
         r.clipboard = std::string(SAVED_SELECTIONS_LIMIT / 2 + 1, 'c');
         r.primary = std::string(SAVED_SELECTIONS_LIMIT / 2, 'p');
     },
     "^type: the primary selection was left as it was: the selections hold more than 64 MiB\n$",
     {"read clipboard", "read primary", "release all"}},
    {"TypeSaysSoWhenNobodyPasted", cmdType, {"x"},
     [](auto& r) {
         r.outcome = PasteOutcome::unread;
         r.clipboard = "mine";
     },
     "^type: no application pasted the text\n$",
     {"read clipboard", "read primary", "set clipboard \"x\"", "set primary \"x\"", "wait 30000us", "paste down",
      "wait 30000us", "paste up", "wait 150000us", "waitForPaste 1000ms", "read clipboard", "set clipboard \"mine\"",
      "read primary", "release primary", "wait 60000us", "read clipboard", "read primary", "persist", "release all"}},
    // The customer copies something else meanwhile: theirs stays, and the paste may have read it.
    {"TypeLeavesANewerCopyAndSaysItWasTaken", cmdType, {"x"},
     [](auto& r) {
         r.clipboard = "mine";
         r.peer = [](test::Recording& p, const std::string& call) {
             if (call == "paste down") p.clipboard = "newer", p.outcome = PasteOutcome::takenOver;
         };
     },
     "^type: another program took the clipboard before the paste\n$",
     {"read clipboard", "read primary", "set clipboard \"x\"", "set primary \"x\"", "wait 30000us", "paste down",
      "wait 30000us", "paste up", "wait 150000us", "waitForPaste 1000ms", "read clipboard", "read clipboard",
      "read primary", "release primary", "wait 60000us", "read clipboard", "read primary", "persist", "release all"}},
};

class EndsEarly : public testing::TestWithParam<Case> {
protected:
    void SetUp() override { STOP_SIGNAL = 0; }
};

TEST_P(EndsEarly, ReleasesAndGivesBackBeforeItsOneLine) {
    const Case& c = GetParam();
    const velm::test::TempDir dir;
    auto log = std::make_shared<test::Recording>();
    log->mirror = dir.path() + "/calls";
    c.setUp(*log);
    EXPECT_EXIT(c.command(c.words, test::recorder(log)), testing::ExitedWithCode(1), c.line);
    EXPECT_EQ(linesOf(log->mirror), c.calls);
}

INSTANTIATE_TEST_SUITE_P(Commands, EndsEarly, testing::ValuesIn(CASES),
                         [](const auto& c) { return std::string(c.param.name); });

}  // namespace
}  // namespace velm::helper
