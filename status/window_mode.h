#pragma once

namespace velm {

// The status window; returns the process's exit status.
int runWindowMode(int argc, char** argv);

}  // namespace velm
