// The window mode is a module of its own, loaded only when a window is wanted, so that the
// check mode never pays for loading Qt.
#pragma once

#include <stddef.h>

#define VELM_WINDOW_ENTRY "velm_window_main"

// Runs the window mode and returns the exit status. `publicInfo` and the `count` paths of
// `candidates` are the process-wide constants set by main.
typedef int (*VelmWindowEntry)(int argc, char** argv, const char* publicInfo,
                               const char* const* candidates, size_t count);
