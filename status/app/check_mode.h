#pragma once

namespace velm {

// One status check, the report JSON on standard output; 1 when unreachable.
int runCheckMode();

}  // namespace velm
