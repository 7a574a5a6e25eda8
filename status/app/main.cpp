/*
 * Sets the shared public info and the Tailscale program paths, then runs one check when any
 * argument is --check, else opens the window.
 */
#include <cstring>

#include "assessment.h"
#include "check_mode.h"
#include "client_info.h"
#include "window_mode.h"

int main(int argc, char** argv) {
    velm::PUBLIC_INFO = velm::DEFAULT_PUBLIC_INFO;
    velm::TAILSCALE_CANDIDATES = velm::defaultTailscaleCandidates();

    for (int i = 0; i < argc; ++i) {
        if (std::strcmp(argv[i], "--check") == 0) return velm::runCheckMode();
    }
    return velm::runWindowMode(argc, argv);
}
