// Connecting to an X server without libxcb's own words: it writes a refusing
// server's reason (such as a missing authorization) straight to standard
// error, and the programs answer in one line of their own.
#pragma once

#include <fcntl.h>
#include <unistd.h>
#include <xcb/xcb.h>

namespace velm::helper::x11 {

// xcb_connect with standard error pointed at /dev/null for the call.
inline xcb_connection_t* connectQuietly(const char* display, int* screen) {
    const int saved = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
    const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (saved >= 0 && null >= 0) dup2(null, STDERR_FILENO);
    if (null >= 0) close(null);
    xcb_connection_t* c = xcb_connect(display, screen);
    if (saved >= 0) {
        dup2(saved, STDERR_FILENO);
        close(saved);
    }
    return c;
}

}  // namespace velm::helper::x11
