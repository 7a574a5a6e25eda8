// Every time bound of the helper and its screencapture program, named once.
// A bound ends a wait that another program (a display server, a compositor,
// a selection's owner, a child) could otherwise make endless.
#pragma once

#include <chrono>
#include <cstddef>

namespace velm::helper {

using std::chrono::milliseconds;

// The command as a whole: opening the desktop (finding the session,
// connecting), then the rest of the command (the longest, `type`, needs a
// few seconds at most with a desktop that answers). Tests shorten them
// (DESKTOP_LIMITS, commands.h).
inline constexpr milliseconds OPEN_LIMIT{10'000};
inline constexpr milliseconds COMMAND_LIMIT{30'000};
// Another helper's turn at the display: long enough for a queue of `type`s,
// each well under a second with a pasting application.
inline constexpr milliseconds TURN_LIMIT{15'000};
// Once a bound has passed and the command was asked to stop, the time it has
// to give back what it holds before it is ended regardless; root's child
// likewise between SIGTERM and SIGKILL.
inline constexpr milliseconds STOP_GRACE{2'000};
// Root's wait for its child beyond the child's own bounds.
inline constexpr milliseconds RELAY_SPARE{5'000};
// After root's child has ended, how long its pipes are still read.
inline constexpr milliseconds DRAIN_LIMIT{250};

// A compositor's connection and list of globals; its answer to a round trip.
inline constexpr milliseconds CONNECT_LIMIT{3'000};
inline constexpr milliseconds ANSWER_LIMIT{2'000};
// A selection's owner, for each answer (and each piece of a large one).
inline constexpr milliseconds READ_LIMIT{1'000};
// Mutter's clipboard, which reads through the session bus and its own loop.
inline constexpr milliseconds MUTTER_READ_LIMIT{5'000};
inline constexpr milliseconds MUTTER_WRITE_LIMIT{5'000};
// A call on the session bus.
inline constexpr milliseconds BUS_CALL_LIMIT{5'000};
// The whole of a selection from another owner, and one of our large
// transfers to a reader.
inline constexpr milliseconds SELECTION_LIMIT{5'000};
// Our own transfers still under way when the command is done.
inline constexpr milliseconds TRANSFER_GRACE{1'000};
// After the customer's selections are back: how long a clipboard manager
// that copied our text has to serve its copy in their place, which is then
// put back again, at most RESTORE_ROUNDS times.
inline constexpr milliseconds RESTORE_SETTLE{60};
inline constexpr int RESTORE_ROUNDS = 2;
// An X clipboard manager taking our clipboard over.
inline constexpr milliseconds MANAGER_LIMIT{2'000};
// A detached selection keeper saying it serves.
inline constexpr milliseconds KEEPER_START_LIMIT{3'000};
// A seat's answer, and Mutter's announcement of a new device (which a busy
// machine delays).
inline constexpr milliseconds SEAT_LIMIT{1'000};
inline constexpr milliseconds ANNOUNCE_LIMIT{5'000};

// screencapture: the first frame of a screen cast or copy (Mutter's comes
// within a few hundred milliseconds; a stalled PipeWire must not hold the
// helper up to its own limit), and the whole capture as the customer.
inline constexpr milliseconds FRAME_LIMIT{10'000};
inline constexpr milliseconds CAPTURE_LIMIT{30'000};

}  // namespace velm::helper
