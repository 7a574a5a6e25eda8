// Writing a program's answer so that a failed write is noticed, not lost in a buffer.
#pragma once

#include <string>
#include <string_view>

#include "common/result.h"

namespace velm {

// Writes all of `bytes` to `fd`, retrying after signals and partial writes.
// The message names the error (a closed reader, a full disk).
Status writeAll(int fd, std::string_view bytes);

// A program's one answer line: `text` with its control characters escaped
// (escapedControls), so that it stays one line and drives no terminal, and a
// line feed, in a single write where the descriptor takes it whole.
Status writeLine(int fd, std::string_view text);

// "SIGTERM" and the like for a signal's number.
std::string signalName(int signal);

// Puts SIGCHLD and SIGPIPE at the dispositions the programs rely on, whatever
// was inherited: children's statuses are collected by the program itself, and
// a reader that has gone away shows as a failed write, not a death by signal.
void setKnownSignalDispositions();

}  // namespace velm
