#pragma once

namespace velm {

// One status check, the report JSON on standard output; exit status 1 when
// unreachable, 2 when the report could not be written (a full disk, a closed
// descriptor, a reader that has gone away).
int runCheckMode();

}  // namespace velm
