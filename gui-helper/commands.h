// The five commands. Each takes the arguments after the command word and
// either writes its result line through note and returns, or ends the process
// through die. The desktop commands open the desktop only after their
// arguments have been accepted.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "common/result.h"
#include "desktops/desktop.h"
#include "front_end.h"
#include "time_limits.h"

namespace velm::helper {

// The commands drive the desktop through its interface alone.
using desktops::Desktop;
using desktops::DesktopOpener;
using desktops::Modifier;
using desktops::Modifiers;
using desktops::MouseButton;
using desktops::PasteOutcome;
using desktops::SAVED_SELECTIONS_LIMIT;
using desktops::Selection;
using desktops::SelectionContents;
using desktops::SelectionItem;

void cmdClick(const Args& rest, const DesktopOpener& open);
void cmdMove(const Args& rest, const DesktopOpener& open);
void cmdType(const Args& rest, const DesktopOpener& open);
void cmdKey(const Args& rest, const DesktopOpener& open);

// How long opening the desktop may take, and then the rest of the command
// (the longest, `type`, needs a few seconds at most with a desktop that
// answers). Past either, the process ends with "<command>: cannot open display".
struct DesktopLimits {
    std::chrono::milliseconds open = OPEN_LIMIT;
    std::chrono::milliseconds command = COMMAND_LIMIT;
};
extern DesktopLimits DESKTOP_LIMITS;

// A command's open desktop. While it is open, a failure exit (die) first
// releases whatever the command pressed.
struct CloseDesktop {
    void operator()(Desktop* desktop) const;
};
using OpenedDesktop = std::unique_ptr<Desktop, CloseDesktop>;

// The session (`opener.prepare`), stop signals deferred (deferStopSignals)
// until the process ends, this display's turn (display_lock.h, "<command>:
// another velm-gui-helper is still using the display" after 15 s), then the
// desktop from `opener.open`, or die with "<command>: cannot open display";
// then the command's time bound.
OpenedDesktop openDesktop(const DesktopOpener& open, std::string_view command);

// Ends the command with "<command>: interrupted by SIGTERM" (or the like) when
// a stop signal arrived; what it pressed is released first.
void stopIfAsked(std::string_view command);

// shot: the capture program, how long it may run, and how long it has to end
// after SIGTERM before SIGKILL.
struct ShotSettings {
    std::string program = "/usr/sbin/screencapture";
    std::chrono::milliseconds limit{std::chrono::seconds(60)};
    std::chrono::milliseconds grace{std::chrono::seconds(2)};
    // Runs once the arguments are accepted, before the program starts.
    std::function<void()> beforeLaunch;
};
void cmdShot(const Args& rest, const ShotSettings& settings = {});

// Pointer commands.
struct Point {
    double x;
    double y;
};
// A finite number written the way strtod reads it in the C locale, taking up
// the whole argument with no leading white space.
std::optional<double> parseCoordinate(const std::string& text);
// Shortest text that reads back as the same double; whole numbers end in ".0".
std::string formatCoordinate(double value);
void postMove(Desktop& desktop, Point at);

// Keyboard commands.
struct KeyChord {
    std::uint16_t code;  // Linux input event code
    Modifiers modifiers;
};
// The chord of a lower-cased key spec, or the failure line that rejects it.
Result<KeyChord> parseKeySpec(std::string_view spec);

}  // namespace velm::helper
