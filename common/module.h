// Loading a module installed beside the running program: velm-status's
// window, the helper's desktop families. Each is loaded only when it is
// needed, so what it links (Qt, libwayland, PipeWire) costs nothing otherwise.
#pragma once

#include <string>

#include "common/result.h"

namespace velm {

// The symbol `entry` of the module at `relative` (a path from the folder of
// the program's own file), loaded with its symbols bound as first used
// (`lazy`) or at once, and never unloaded: its code may run until the
// process ends. Fails with the reason: the module cannot be loaded (in the
// loader's words), or it has no `entry`.
Result<void*> loadBesideProgram(const std::string& relative, const char* entry, bool lazy);

}  // namespace velm
