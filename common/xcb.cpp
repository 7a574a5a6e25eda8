#include "xcb.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>

namespace velm {

xcb_connection_t* connectQuietly(const char* display, int* screen, xcb_auth_info_t* auth) {
    const int saved = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
    const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (saved >= 0 && null >= 0) dup2(null, STDERR_FILENO);
    if (null >= 0) close(null);
    xcb_connection_t* c = auth ? xcb_connect_to_display_with_auth_info(display, auth, screen) : xcb_connect(display, screen);
    if (saved >= 0) {
        dup2(saved, STDERR_FILENO);
        close(saved);
    }
    return c;
}

namespace {

XcbScreen numbered(XcbConnection c, int screenNumber) {
    if (!c || xcb_connection_has_error(c.get())) return {};
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(c.get()));
    for (int i = 0; i < screenNumber && it.rem; ++i) xcb_screen_next(&it);
    if (!it.rem) return {};
    return {std::move(c), it.data};
}

}  // namespace

XcbScreen connectXcb(const char* display) {
    int screenNumber = 0;
    XcbConnection c(connectQuietly(display, &screenNumber));
    return numbered(std::move(c), screenNumber);
}

XcbScreen screenOf(XcbConnection connection, const char* display) {
    int screenNumber = 0;
    char* host = nullptr;
    int number = 0;
    if (display && xcb_parse_display(display, &host, &number, &screenNumber) == 0) return {};
    std::free(host);
    return numbered(std::move(connection), screenNumber);
}

}  // namespace velm
