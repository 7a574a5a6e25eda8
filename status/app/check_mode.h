#pragma once

namespace velm {

// Exit status of the check when the report could not be written to standard output.
inline constexpr int CHECK_OUTPUT_FAILED = 2;

// One status check, the report JSON on standard output; 1 when unreachable.
int runCheckMode();

}  // namespace velm
