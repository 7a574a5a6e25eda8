// screencapture -x -t png PATH: the screen to a PNG file (the X root window,
// on GNOME Wayland the primary monitor by way of Mutter's screen cast, on
// KDE Plasma Wayland KWin's picture of the workspace, on other Wayland
// compositors every output through screencopy).
// Exit status 0 on success; otherwise one line on standard error.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "grab.h"
#include "kwin_grab.h"
#include "mutter_grab.h"
#include "desktop_names.h"
#include "png_out.h"
#include "session_user_grab.h"
#include "session.h"
#include "xcb.h"

namespace {

int fail(const std::string& line, int status = 1) {
    std::fprintf(stderr, "screencapture: %s\n", line.c_str());
    return status;
}

int save(const velm::capture::RgbImage& image, const std::string& path) {
    const velm::Status written = velm::capture::writePng(image, path);
    if (!written) return fail("cannot write " + path + ": " + written.error());
    return 0;
}

// Mutter's first frame comes within a few hundred milliseconds; a stalled
// PipeWire must not hold the helper up to its own limit.
constexpr std::chrono::milliseconds FRAME_LIMIT{std::chrono::seconds(10)};

}  // namespace

int main(int argc, char** argv) {
    // The one form the helper uses: no sound (there is none anyway), PNG, a path.
    if (argc != 5 || std::strcmp(argv[1], "-x") != 0 || std::strcmp(argv[2], "-t") != 0 ||
        std::strcmp(argv[3], "png") != 0 || argv[4][0] == '\0')
        return fail("usage: screencapture -x -t png PATH", 2);
    const std::string path = argv[4];

    // The helper passes the session it found in the environment; run on its
    // own (from an SSH shell), this finds the same one.
    const auto found = velm::session::findSession(velm::session::currentEnvironment());
    if (!found.session) return fail("cannot open display: " + found.why);
    velm::session::applySession(*found.session);

    if (velm::helper::waylandDesktopNamed("GNOME")) {
        std::string why;
        auto image = velm::capture::grabMutter(FRAME_LIMIT, why);
        if (!image) return fail("cannot capture the screen: " + why);
        return save(*image, path);
    }
    if (velm::helper::waylandDesktopNamed("KDE")) {
        std::string why;
        auto image = velm::capture::grabKWin(FRAME_LIMIT, why);
        if (!image) return fail("cannot capture the screen: " + why);
        return save(*image, path);
    }
    if (auto wayland = velm::capture::grabWayland(FRAME_LIMIT); wayland.connected) {
        if (!wayland.image) return fail("cannot capture the screen: " + wayland.why);
        return save(*wayland.image, path);
    }
    if (found.session->display.empty()) return fail("cannot open display: the session has no X display");

    const velm::XcbScreen x = velm::connectXcb(found.session->display.c_str());
    if (!x.connection) return fail("cannot open display");
    xcb_connection_t* c = x.connection.get();
    // Memory can be shared only with a server on this machine (no host part, or "unix").
    char* host = nullptr;
    int displayNumber = 0;
    const bool local = xcb_parse_display(found.session->display.c_str(), &host, &displayNumber, nullptr) &&
                       (!host || !*host || std::strcmp(host, "unix") == 0);
    std::free(host);
    const auto image = velm::capture::grabRoot(c, *x.screen, local);
    if (!image) return fail("cannot capture the screen: " + image.error());
    return save(*image, path);
}
