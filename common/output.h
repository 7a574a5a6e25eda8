// Writing a program's answer so that a failed write is noticed, not lost in a buffer.
#pragma once

#include <string_view>

#include "common/result.h"

namespace velm {

// Writes all of `bytes` to `fd`, retrying after signals and partial writes.
// The message names the error (a closed reader, a full disk).
Status writeAll(int fd, std::string_view bytes);

// Puts SIGCHLD and SIGPIPE at the dispositions the programs rely on, whatever
// was inherited: children's statuses are collected by the program itself, and
// a reader that has gone away shows as a failed write, not a death by signal.
void setKnownSignalDispositions();

}  // namespace velm
