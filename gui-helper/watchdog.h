// The last bound on a command whose desktop stops answering: a server that
// accepts the connection and then never replies would otherwise hold the
// helper for ever, in whatever call it happens to be blocked.
#pragma once

#include <chrono>
#include <string_view>

namespace velm::helper {

// When `limit` passes before the next arm or disarm, the process writes
// `line` and a line feed to standard error and ends with exit status 1;
// while the command holds something it must give back (holdingDesktop), it
// is asked first: STOP_SIGNAL becomes SIGALRM, so its waits end and it
// releases what it pressed and restores what it borrowed on the way out
// (stopIfAsked then ends it with `line`), and only STOP_GRACE later does
// the process end as above. Forked children do not inherit the bound.
void armWatchdog(std::chrono::milliseconds limit, std::string_view line);
void disarmWatchdog();

// From now on the command holds the desktop: a bound that passes asks first.
void holdingDesktop();

// The line of the bound that passed, once one has.
std::string_view watchdogLine();

}  // namespace velm::helper
