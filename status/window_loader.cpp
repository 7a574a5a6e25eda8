// Window mode of velm-status: loads the Qt window module that is installed beside the program.
#include <cstdio>
#include <string>
#include <vector>

#include "common/module.h"
#include "common/result.h"
#include "probe/assessment.h"
#include "reports/client_info.h"
#include "window_mode.h"
#include "window_module.h"

namespace velm {

int runWindowMode(int argc, char** argv) {
    // Symbols bound as they are first used, as for a program's own libraries: binding all
    // of Qt up front would cost the window's start several milliseconds.
    const auto symbol = loadBesideProgram(VELM_WINDOW_MODULE, VELM_WINDOW_ENTRY, true);
    if (!symbol) {
        std::fprintf(stderr, "velm-status: the status window cannot be loaded: %s\n", symbol.error().c_str());
        return exit_code::noWindow;
    }
    const auto entry = reinterpret_cast<VelmWindowEntry>(*symbol);

    std::vector<const char*> candidates;
    for (const std::string& candidate : TAILSCALE_CANDIDATES) candidates.push_back(candidate.c_str());
    return entry(argc, argv, PUBLIC_INFO.c_str(), candidates.data(), candidates.size());
}

}  // namespace velm
