// Window mode for builds without the Qt window.
#include <cstdio>

#include "window_mode.h"

namespace velm {

int runWindowMode(int, char**) {
    std::fputs("velm-status: the status window is not available in this build; use --check\n", stderr);
    return 2;
}

}  // namespace velm
