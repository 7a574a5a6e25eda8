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

}  // namespace velm::helper
