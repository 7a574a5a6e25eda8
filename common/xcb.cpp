#include "common/xcb.h"

#include <fcntl.h>
#include <unistd.h>


#include "common/unique_fd.h"
#include "common/unix_socket.h"

namespace velm {

namespace {

// Runs `connect` with standard error on /dev/null: libxcb writes a refusing
// server's reason (a missing authorization) straight to it, and the programs
// answer in one line of their own.
template <typename Connect>
XcbConnection quietly(Connect connect) {
    const int saved = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
    const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (saved >= 0 && null >= 0) dup2(null, STDERR_FILENO);
    if (null >= 0) close(null);
    XcbConnection c(connect());
    if (saved >= 0) {
        dup2(saved, STDERR_FILENO);
        close(saved);
    }
    if (c && xcb_connection_has_error(c.get())) c.reset();
    return c;
}

XcbScreen numbered(XcbConnection c, int screenNumber) {
    if (!c || xcb_connection_has_error(c.get())) return {};
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(c.get()));
    for (int i = 0; i < screenNumber && it.rem; ++i) xcb_screen_next(&it);
    if (!it.rem) return {};
    return {std::move(c), it.data};
}

}  // namespace

std::optional<int> localDisplayNumber(const std::string& display) {
    const size_t colon = display.rfind(':');
    if (colon == std::string::npos) return std::nullopt;
    const std::string host = display.substr(0, colon);
    if (!host.empty() && host != "unix") return std::nullopt;
    const char* digits = display.c_str() + colon + 1;
    if (*digits < '0' || *digits > '9') return std::nullopt;
    char* end = nullptr;
    const long n = std::strtol(digits, &end, 10);
    if ((*end != '\0' && *end != '.') || n > 65535) return std::nullopt;
    return static_cast<int>(n);
}

XcbConnection connectLocalX(int number, const std::optional<Cookie>& cookie) {
    UniqueFd fd = connectToOwnOrRoots("/tmp/.X11-unix/X" + std::to_string(number));
    if (!fd) return {};
    xcb_auth_info_t auth{};
    if (cookie) {
        auth.namelen = static_cast<int>(cookie->name.size());
        auth.name = const_cast<char*>(cookie->name.data());
        auth.datalen = static_cast<int>(cookie->data.size());
        auth.data = const_cast<char*>(cookie->data.data());
    }
    // xcb owns the descriptor from here, and closes it with the connection.
    const int raw = fd.release();
    XcbConnection c = quietly([&] { return xcb_connect_to_fd(raw, cookie ? &auth : nullptr); });
    return c;
}

XcbConnection connectRemoteX(const std::string& display) {
    return quietly([&] { return xcb_connect(display.c_str(), nullptr); });
}

XcbScreen connectXcb(const char* display) {
    const char* name = display ? display : std::getenv("DISPLAY");
    if (!name || !*name) return {};
    if (const auto number = localDisplayNumber(name)) {
        const auto contents = readAuthorityFile(ownAuthorityFile());
        return screenOf(connectLocalX(*number, contents ? cookieFor(*contents, *number) : std::nullopt), name);
    }
    return screenOf(connectRemoteX(name), name);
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
