#include <cstring>

#include "check_mode.h"
#include "common/output.h"
#include "probe/assessment.h"
#include "reports/client_info.h"
#include "window_mode.h"

int main(int argc, char** argv) {
    // Inherited dispositions must not lose a check's exit status (SIGCHLD ignored)
    // or turn a closed reader into a death by signal instead of exit status 2.
    velm::setKnownSignalDispositions();
    velm::PUBLIC_INFO = velm::DEFAULT_PUBLIC_INFO;
    velm::TAILSCALE_CANDIDATES = velm::defaultTailscaleCandidates();

    for (int i = 0; i < argc; ++i) {
        if (std::strcmp(argv[i], "--check") == 0) return velm::runCheckMode();
    }
    return velm::runWindowMode(argc, argv);
}
