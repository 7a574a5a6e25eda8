// The last bound on a command whose desktop stops answering: a server that
// accepts the connection and then never replies would otherwise hold the
// helper for ever, in whatever call it happens to be blocked.
#pragma once

#include <chrono>
#include <string_view>

namespace velm::helper {

// When `limit` passes before the next arm or disarm, the process writes
// `line` and a line feed to standard error and ends with exit status 1.
// Forked children do not inherit the bound.
void armWatchdog(std::chrono::milliseconds limit, std::string_view line);
void disarmWatchdog();

// Stops the bound and gives the time it had left (zero when none was set).
std::chrono::microseconds suspendWatchdog();
// Sets the bound suspended before a fork() again, in the child, with the line
// going to the child's standard error as it is now.
void resumeWatchdog(std::chrono::microseconds left);

}  // namespace velm::helper
