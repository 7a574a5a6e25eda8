// velm-fake-tailscale: answers `status --json` like a running, online service.
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "fake_tailscale.h"

int main(int argc, char** argv) {
    if (argc != 3 || std::strcmp(argv[1], "status") != 0 || std::strcmp(argv[2], "--json") != 0) {
        std::fputs("velm-fake-tailscale: only `status --json` is answered\n", stderr);
        return 2;
    }
    const char* document = velm::test::FAKE_TAILSCALE_DOCUMENT;
    std::size_t left = std::strlen(document);
    // write may take only part of the document, so it is retried from where it stopped; a failed
    // or zero-length write exits with status 1 instead of leaving a cut-off answer.
    while (left > 0) {
        ssize_t n = write(STDOUT_FILENO, document, left);
        if (n <= 0) return 1;
        document += n;
        left -= static_cast<std::size_t>(n);
    }
    return 0;
}
