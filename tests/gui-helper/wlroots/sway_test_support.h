// What the tests on sway share: the report window's event log, running the
// helper and the Wayland clipboard tools against a compositor, and finding the
// keepers of one compositor.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "process.h"
#include "wayland_compositor.h"

namespace velm::test {

// The lines a probe window has written so far.
std::vector<std::string> logLines(const std::string& path);
// Waits until the log holds `line`; false when `limit` passed first.
bool waitForLine(const std::string& path, const std::string& line,
                 std::chrono::milliseconds limit = std::chrono::seconds(10));

// Runs velm-gui-helper with `args` against `compositor`.
Captured runHelper(const HeadlessCompositor& compositor, const std::vector<std::string>& args);
// Runs a program found on PATH against `compositor` (its output kept).
Captured runClient(const HeadlessCompositor& compositor, const std::vector<std::string>& argv);
// Sets a selection the way a customer's program would (wl-copy, [-p]).
void customerCopies(const HeadlessCompositor& compositor, const std::string& text, bool primary);
// What wl-paste reads from the selection now.
std::string pasted(const HeadlessCompositor& compositor, bool primary);

// Process ids of the clipboard keepers serving `compositor`.
std::vector<int> keepersOf(const HeadlessCompositor& compositor);

}  // namespace velm::test
